// Decoding and encoding one UTF-8 character: the pair that upper-casing and the look-ahead
// share.
#pragma once

#include <cstddef>
#include <string>

namespace rowpeek {

// What `decode_utf8` returns for a byte that does not start a well-formed sequence; no table
// maps it.
inline constexpr char32_t NOT_A_CHARACTER = 0xFFFFFFFF;

struct decoded_character {
    char32_t cp;
    std::size_t length;
};

// Decodes the character at `p` (valid UTF-8 expected). A byte that does not start a
// well-formed sequence is taken alone, as NOT_A_CHARACTER, so nothing is read past `end`.
inline decoded_character decode_utf8(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::ptrdiff_t left = end - p;
    if (c < 0x80) return {c, 1};
    if (c >= 0xC2 && c <= 0xDF && left >= 2) return {char32_t(c & 0x1F) << 6 | (p[1] & 0x3F), 2};
    if (c >= 0xE0 && c <= 0xEF && left >= 3)
        return {char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    if (c >= 0xF0 && c <= 0xF4 && left >= 4)
        return {char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                    char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
                4};
    return {NOT_A_CHARACTER, 1};
}

// The number of bytes of the character whose lead byte is `lead` in valid UTF-8.
inline constexpr std::size_t utf8_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace rowpeek
