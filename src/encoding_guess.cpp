// Telling which encoding a file that is not UTF-8 is in, from its byte grammars, and the
// command that converts it.
#include "encoding_guess.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rowpeek {

namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) noexcept {
    return c >= low && c <= high;
}

// How a sample reads under one of the Japanese byte grammars.
struct grammar_fit {
    bool valid = true;
    std::size_t pairs = 0;      // double-byte (or, in EUC-JP, triple-byte) characters
    std::size_t kana = 0;       // half-width katakana
    std::size_t kana_rows = 0;  // EUC-JP only: pairs in the rows of kana and punctuation
};

// CP932: ASCII; half-width katakana A1–DF alone; a lead byte 81–9F or E0–FC followed by a
// trail byte 40–7E or 80–FC. A lead byte at the very end may have lost its trail to the cut.
grammar_fit read_as_cp932(std::string_view s) noexcept {
    grammar_fit fit;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
        } else if (in(c, 0xA1, 0xDF)) {
            ++fit.kana;
            ++i;
        } else if (in(c, 0x81, 0x9F) || in(c, 0xE0, 0xFC)) {
            if (i + 1 == s.size()) break;
            const auto t = static_cast<unsigned char>(s[i + 1]);
            if (!in(t, 0x40, 0x7E) && !in(t, 0x80, 0xFC)) return {.valid = false};
            ++fit.pairs;
            i += 2;
        } else {
            return {.valid = false};
        }
    }
    return fit;
}

// EUC-JP: ASCII; pairs of bytes in A1–FE; 8E before a half-width katakana in A1–DF; 8F
// before a pair of JIS X 0212. A character cut by the end of the sample counts as whole.
grammar_fit read_as_euc_jp(std::string_view s) noexcept {
    grammar_fit fit;
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = byte_at(i);
        std::size_t length = 1;
        bool ok = true;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c == 0x8E) {
            length = 2;
            ok = i + 1 >= s.size() || in(byte_at(i + 1), 0xA1, 0xDF);
            ++fit.kana;
        } else if (c == 0x8F) {
            length = 3;
            for (std::size_t k = i + 1; k < i + 3 && k < s.size(); ++k) {
                ok = ok && in(byte_at(k), 0xA1, 0xFE);
            }
            ++fit.pairs;
        } else if (in(c, 0xA1, 0xFE)) {
            length = 2;
            ok = i + 1 >= s.size() || in(byte_at(i + 1), 0xA1, 0xFE);
            ++fit.pairs;
            // Row 1 holds the punctuation, rows 4 and 5 hiragana and katakana: any Japanese
            // text has them.
            if (c == 0xA1 || c == 0xA4 || c == 0xA5) ++fit.kana_rows;
        } else {
            ok = false;
        }
        if (!ok) return {.valid = false};
        i += length;
    }
    return fit;
}

// In CP1252 these bytes are undefined; as CP932 lead bytes 81 to 83 start the punctuation,
// hiragana and katakana, which Japanese text is full of, and 87 the circled numbers and Roman
// numerals that spreadsheets in Japan use for lists (its CP1252 meaning, a double dagger, is
// all but unheard of in a data file).
bool japanese_marker(unsigned char c) noexcept {
    return in(c, 0x81, 0x83) || c == 0x87 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

bool cp1252_undefined(unsigned char c) noexcept {
    return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

bool shell_safe(unsigned char c) noexcept {
    return in(c, 'a', 'z') || in(c, 'A', 'Z') || in(c, '0', '9') ||
           std::string_view("_-./+,:@%=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

text_encoding guess_encoding(std::string_view sample, bool at_file_start) noexcept {
    if (at_file_start && sample.starts_with("\xFF\xFE")) return text_encoding::utf16_le;
    if (at_file_start && sample.starts_with("\xFE\xFF")) return text_encoding::utf16_be;

    std::size_t high = 0;    // bytes 80–FF
    std::size_t paired = 0;  // of them, those beside another
    bool any_c1 = false;     // 80–9F: C1 controls in Latin-1, punctuation in CP1252
    bool any_marker = false;
    bool any_undefined = false;
    bool any_e0 = false;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const auto c = static_cast<unsigned char>(sample[i]);
        if (c < 0x80) continue;
        ++high;
        const bool high_before = i > 0 && static_cast<unsigned char>(sample[i - 1]) >= 0x80;
        const bool high_after =
            i + 1 < sample.size() && static_cast<unsigned char>(sample[i + 1]) >= 0x80;
        if (high_before || high_after) ++paired;
        any_c1 = any_c1 || c <= 0x9F;
        any_marker = any_marker || japanese_marker(c);
        any_undefined = any_undefined || cp1252_undefined(c);
        any_e0 = any_e0 || c >= 0xE0;
    }
    if (high == 0) return text_encoding::unknown;
    const text_encoding western = any_c1 ? text_encoding::cp1252 : text_encoding::latin1;

    // Accented letters and signs among ASCII text: each non-ASCII byte stands alone. Read as
    // half-width katakana they would be single kana scattered through Latin words.
    if (paired == 0 && !any_marker) return western;

    const grammar_fit euc = read_as_euc_jp(sample);
    const grammar_fit cp932 = read_as_cp932(sample);
    const bool euc_japanese = euc.valid && euc.pairs + euc.kana > 0;
    // EUC-JP text often reads as CP932 too, as runs of half-width katakana; kana rows, marked
    // half-width kana or bytes beyond DF tell it apart, since CP932's kana stop at DF.
    if (euc_japanese && (euc.kana_rows > 0 || euc.kana > 0 || any_e0 || !cp932.valid)) {
        return text_encoding::euc_jp;
    }
    if (cp932.valid && cp932.pairs + cp932.kana > 0) return text_encoding::cp932;
    if (euc_japanese) return text_encoding::euc_jp;
    // Neither Japanese grammar fits: Western text with a few letters side by side (ÄÖ)
    // still has mostly lone non-ASCII bytes.
    if (!any_undefined && paired * 2 <= high) return western;
    return text_encoding::unknown;
}

std::string_view iconv_name(text_encoding encoding) noexcept {
    switch (encoding) {
        case text_encoding::unknown:
            return {};
        case text_encoding::utf16_le:
        case text_encoding::utf16_be:
            // iconv reads the byte order from the mark and drops it.
            return "UTF-16";
        case text_encoding::cp932:
            // Not SHIFT_JIS: that one turns \ into ¥ and ~ into ‾, and lacks ① and the like.
            return "CP932";
        case text_encoding::euc_jp:
            return "EUC-JP";
        case text_encoding::latin1:
            return "ISO-8859-1";
        case text_encoding::cp1252:
            return "CP1252";
    }
    return {};
}

std::string_view encoding_description(text_encoding encoding) noexcept {
    switch (encoding) {
        case text_encoding::unknown:
            return {};
        case text_encoding::utf16_le:
            return "UTF-16（リトルエンディアン、先頭にバイト順マーク FF FE）";
        case text_encoding::utf16_be:
            return "UTF-16（ビッグエンディアン、先頭にバイト順マーク FE FF）";
        case text_encoding::cp932:
            return "Shift_JIS（Windows の CP932）";
        case text_encoding::euc_jp:
            return "EUC-JP";
        case text_encoding::latin1:
            return "Latin-1（ISO-8859-1）";
        case text_encoding::cp1252:
            return "CP1252（Windows の西欧の文字コード）";
    }
    return {};
}

std::string shell_quote(std::string_view text) {
    bool safe = !text.empty();
    for (const char c : text) safe = safe && shell_safe(static_cast<unsigned char>(c));
    if (safe) return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string converted_path(std::string_view path, unsigned attempt) {
    constexpr std::string_view extension = ".csv";
    std::string name(path.ends_with(extension) ? path.substr(0, path.size() - extension.size())
                                               : path);
    name += ".utf8";
    if (attempt > 1) {
        name += '-';
        name += std::to_string(attempt);
    }
    name += extension;
    return name;
}

std::string conversion_command(std::string_view from, std::string_view path,
                               std::string_view output) {
    std::string command = "iconv -f ";
    command += from;
    command += " -t UTF-8 ";
    // A path that begins with a hyphen would be taken for an option.
    if (path.starts_with('-')) command += "-- ";
    command += shell_quote(path);
    command += " > ";
    command += shell_quote(output);
    return command;
}

}  // namespace rowpeek
