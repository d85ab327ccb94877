// Decoding and encoding one UTF-8 character: the pair that upper-casing and the look-ahead
// share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// True when `tail` is the start of a well-formed sequence whose last bytes are missing: what
// the end of a text cut in the middle of a character looks like.
inline constexpr bool is_unfinished_sequence(std::string_view tail) {
    if (tail.empty()) return false;
    const auto lead = static_cast<unsigned char>(tail[0]);
    if (lead < 0xC2 || lead > 0xF4 || tail.size() >= utf8_length(lead)) return false;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        const auto c = static_cast<unsigned char>(tail[i]);
        // The second byte's range depends on the lead: no overlong forms, no surrogates,
        // nothing above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (i == 1 && lead == 0xE0) low = 0xA0;
        if (i == 1 && lead == 0xED) high = 0x9F;
        if (i == 1 && lead == 0xF0) low = 0x90;
        if (i == 1 && lead == 0xF4) high = 0x8F;
        if (c < low || c > high) return false;
    }
    return true;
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
