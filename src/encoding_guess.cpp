// Telling which encoding a file that is not UTF-8 is in, from its byte grammars and the kana
// that Japanese text cannot do without, and the command that converts it.
#include "encoding_guess.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rowpeek {

namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) noexcept {
    return c >= low && c <= high;
}

unsigned char byte_at(std::string_view s, std::size_t i) noexcept {
    return static_cast<unsigned char>(s[i]);
}

// Japanese text is never long without kana. Prose is about half kana, a list of names with
// their readings about a third, and even a list of names and addresses in kanji shows one kana
// (の, ヶ, みなとみらい) in about fifteen characters. So a Japanese encoding is named only
// when kana make up at least one in KANA_ONE_IN of the characters read: half the rate of such
// a list. Kanji alone are no evidence: in EUC-JP they are the very bytes of Chinese and Korean.
constexpr std::size_t KANA_ONE_IN = 32;

bool shows_kana(std::size_t kana, std::size_t characters) noexcept {
    return kana > 0 && kana * KANA_ONE_IN >= characters;
}

// How a sample reads as EUC-JP: ASCII; pairs of bytes in A1–FE, in the rows of JIS X 0208
// (lead byte A1–A8 or B0–F4); 8E before a half-width katakana in A1–DF; 8F before a pair of
// JIS X 0212. A character cut by the end of the sample counts as whole.
struct euc_jp_reading {
    bool valid = true;
    std::size_t characters = 0;
    // Hiragana (A4 A1–F3) and katakana (A5 A1–F6), which Chinese text never uses although
    // GB2312 has them in the same rows, and half-width katakana after 8E.
    std::size_t kana = 0;
};

bool is_euc_jp_kana(unsigned char lead, unsigned char trail) noexcept {
    return (lead == 0xA4 && in(trail, 0xA1, 0xF3)) || (lead == 0xA5 && in(trail, 0xA1, 0xF6)) ||
           lead == 0x8E;
}

euc_jp_reading read_as_euc_jp(std::string_view s) noexcept {
    euc_jp_reading r;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = byte_at(s, i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 2;
        unsigned char high = 0xFE;  // of the bytes after `c`, which all begin at A1
        if (c == 0x8E) {
            high = 0xDF;
        } else if (c == 0x8F) {
            length = 3;
        } else if (!in(c, 0xA1, 0xA8) && !in(c, 0xB0, 0xF4)) {
            // Rows 9 to 15 and those after 84 are empty in JIS X 0208, and iconv refuses
            // them; Big5 has everyday hanzi there.
            return {.valid = false};
        }
        for (std::size_t k = i + 1; k < i + length && k < s.size(); ++k) {
            if (!in(byte_at(s, k), 0xA1, high)) return {.valid = false};
        }
        ++r.characters;
        if (is_euc_jp_kana(c, i + 1 < s.size() ? byte_at(s, i + 1) : 0xA1)) ++r.kana;
        i += length;
    }
    return r;
}

// How a sample reads as CP932: ASCII; half-width katakana A1–DF alone; a lead byte 81–9F or
// E0–FC followed by a trail byte 40–7E or 80–FC. A lead byte at the very end may have lost its
// trail to the cut.
struct cp932_reading {
    bool valid = true;
    std::size_t kana_pairs = 0;    // hiragana 82 9F–F1 and katakana 83 40–96
    std::size_t common_pairs = 0;  // lead byte 81–9F: punctuation, kana and the everyday kanji
    std::size_t rare_pairs = 0;    // lead byte E0–FC: the rarer kanji and the vendors' additions
    std::size_t halfwidth = 0;     // half-width katakana and their punctuation, A1–DF
    // Of them A6–BF, ｦ to ｿ: the small kana, ｰ, and the rows of a, ka and sa.
    std::size_t halfwidth_a_to_so = 0;
    // A run of half-width bytes of odd length that ends before an ASCII byte below 30, which no
    // double-byte encoding takes for a trail byte.
    bool odd_run = false;
};

cp932_reading read_as_cp932(std::string_view s) noexcept {
    cp932_reading r;
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = byte_at(s, i);
        if (in(c, 0xA1, 0xDF)) {
            ++r.halfwidth;
            if (in(c, 0xA6, 0xBF)) ++r.halfwidth_a_to_so;
            ++run;
            ++i;
            continue;
        }
        r.odd_run = r.odd_run || (run % 2 == 1 && c < 0x30);
        run = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (!in(c, 0x81, 0x9F) && !in(c, 0xE0, 0xFC)) return {.valid = false};
        if (i + 1 == s.size()) break;
        const unsigned char t = byte_at(s, i + 1);
        if (!in(t, 0x40, 0x7E) && !in(t, 0x80, 0xFC)) return {.valid = false};
        if ((c == 0x82 && in(t, 0x9F, 0xF1)) || (c == 0x83 && in(t, 0x40, 0x96))) ++r.kana_pairs;
        ++(c <= 0x9F ? r.common_pairs : r.rare_pairs);
        i += 2;
    }
    return r;
}

// Whether the half-width bytes of a sample read as CP932 are katakana. Text in other encodings
// lies at A1–FF, where CP932 has its half-width katakana: the double bytes of Chinese and
// Korean, the letters of Cyrillic. Katakana show what those cannot: a run of odd length that
// ends before a comma, a space or a line end, where double bytes come in twos (Big5 and GBK
// take bytes from 40 up for their second byte), and a quarter or more of them at A6–BF, the
// rows of a, ka and sa, where Cyrillic has no letters.
bool halfwidth_is_kana(const cp932_reading& r) noexcept {
    return r.odd_run && r.halfwidth_a_to_so * 4 >= r.halfwidth;
}

// Whether a sample that fits the CP932 grammar has the shape of Japanese. Other text read as
// CP932 comes out, besides half-width bytes, as pairs led by E0–FC, whereas Japanese has most
// of its pairs led by 81–9F (kana, punctuation and the 2,965 everyday kanji): a rarer kanji now
// and then in a name, but never more than one pair in five led by E0–FC.
bool has_japanese_shape(const cp932_reading& r) noexcept {
    if (r.common_pairs + r.rare_pairs > 0) return r.rare_pairs * 4 <= r.common_pairs;
    return halfwidth_is_kana(r);
}

bool shows_kana(const cp932_reading& r) noexcept {
    const std::size_t halfwidth_kana = halfwidth_is_kana(r) ? r.halfwidth : 0;
    return shows_kana(r.kana_pairs + halfwidth_kana, r.common_pairs + r.rare_pairs + r.halfwidth);
}

// How a sample reads as the double bytes of Chinese and Korean: a lead byte 81–FE and a trail
// byte 40–7E or 80–FE (GBK, Big5, and CP949, which extends EUC-KR), or GB18030's four bytes
// for what GBK lacks: 81–FE, 30–39, 81–FE, 30–39. A character cut by the end counts as whole.
struct double_byte_reading {
    bool valid = true;
    std::size_t pairs = 0;
    std::size_t four_bytes = 0;
    std::size_t ascii_trails = 0;  // trail 40–7E: Big5 and GBK; CP949 has it for rare hangul only
    std::size_t hangul_rows = 0;   // lead B0–C8, where EUC-KR has its hangul
    std::size_t above_hangul = 0;  // lead C9–FE: hanja in Korean text, hardly ever seen
    std::size_t from_row_d0 = 0;   // lead D0–FE: GB2312's y and z, and its second level
};

double_byte_reading read_as_double_bytes(std::string_view s) noexcept {
    double_byte_reading r;
    const auto digit_at = [&](std::size_t i) {
        return i >= s.size() || in(byte_at(s, i), '0', '9');
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = byte_at(s, i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (!in(c, 0x81, 0xFE)) return {.valid = false};
        if (i + 1 == s.size()) break;
        const unsigned char t = byte_at(s, i + 1);
        if (in(t, '0', '9')) {
            if (i + 2 < s.size() && !in(byte_at(s, i + 2), 0x81, 0xFE)) return {.valid = false};
            if (!digit_at(i + 3)) return {.valid = false};
            ++r.four_bytes;
            i += 4;
            continue;
        }
        if (!in(t, 0x40, 0x7E) && !in(t, 0x80, 0xFE)) return {.valid = false};
        ++r.pairs;
        if (t <= 0x7E) ++r.ascii_trails;
        if (in(c, 0xB0, 0xC8)) ++r.hangul_rows;
        if (c >= 0xC9) ++r.above_hangul;
        if (c >= 0xD0) ++r.from_row_d0;
        i += 2;
    }
    return r;
}

// Chinese: the four bytes only GB18030 has; trail bytes in the ASCII range, which Big5 and
// GBK use for about one character in three; or, in text of a few dozen characters, one in ten
// led by D0 or above, which the Chinese of GB2312 shows (y and z are common initials) and
// neither Korean hangul (up to C8) nor the everyday kanji of EUC-JP (up to CF) reach.
bool reads_as_chinese(const double_byte_reading& r) noexcept {
    if (!r.valid) return false;
    return r.four_bytes > 0 || (r.pairs >= 8 && r.ascii_trails * 8 >= r.pairs) ||
           (r.pairs >= 32 && r.from_row_d0 * 10 >= r.pairs);
}

// Korean: EUC-KR pairs led by B0–C8 (hangul) for three in four or more, and none above, in
// text long enough that Japanese kanji, which spread over B0–CF, would have left those rows.
bool reads_as_korean(const double_byte_reading& r) noexcept {
    return r.valid && r.pairs >= 16 && r.four_bytes == 0 && r.ascii_trails == 0 &&
           r.above_hangul == 0 && r.hangul_rows * 4 >= r.pairs * 3;
}

// Cyrillic in KOI8-R or CP1251: letters at C0–FF (ё and some Ukrainian letters aside), and
// о, а and и, a quarter of the letters of Russian, Ukrainian or Bulgarian, where one of the
// two puts its small letters (CF, C1, C9 or EE, E0, E8). Greek, Hebrew and Arabic letters lie
// at C0–FF too, but not one in ten of them at either place.
bool reads_as_cyrillic(std::string_view s) noexcept {
    std::size_t high = 0, letters = 0, koi8r = 0, cp1251 = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) continue;
        ++high;
        if (c >= 0xC0) ++letters;
        if (c == 0xCF || c == 0xC1 || c == 0xC9) ++koi8r;
        if (c == 0xEE || c == 0xE0 || c == 0xE8) ++cp1251;
    }
    return high >= 16 && letters * 4 >= high * 3 && (koi8r > cp1251 ? koi8r : cp1251) * 6 >= high;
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
    }
    if (high == 0) return text_encoding::unknown;
    const text_encoding western = any_c1 ? text_encoding::cp1252 : text_encoding::latin1;

    // Accented letters and signs among ASCII text: each non-ASCII byte stands alone. Read as
    // half-width katakana they would be single kana scattered through Latin words.
    if (paired == 0 && !any_marker) return western;

    const euc_jp_reading euc = read_as_euc_jp(sample);
    if (euc.valid && shows_kana(euc.kana, euc.characters)) return text_encoding::euc_jp;
    const cp932_reading cp932 = read_as_cp932(sample);
    if (cp932.valid && has_japanese_shape(cp932)) {
        // Kanji alone, or a circled number: the shape of Japanese, but no evidence of it.
        return shows_kana(cp932) ? text_encoding::cp932 : text_encoding::unknown;
    }
    // Neither Japanese reading fits: Western text with a few letters side by side (ÄÖ)
    // still has mostly lone non-ASCII bytes.
    if (!any_undefined && paired * 2 <= high) return western;
    return text_encoding::unknown;
}

text_family guess_family(std::string_view sample) noexcept {
    const cp932_reading cp932 = read_as_cp932(sample);
    if (cp932.valid && cp932.common_pairs > 0 && has_japanese_shape(cp932)) {
        return text_family::japanese_kanji;
    }
    const double_byte_reading double_bytes = read_as_double_bytes(sample);
    if (reads_as_chinese(double_bytes)) return text_family::chinese;
    if (reads_as_korean(double_bytes)) return text_family::korean;
    if (reads_as_cyrillic(sample)) return text_family::cyrillic;
    return text_family::none;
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

std::string_view family_description(text_family family) noexcept {
    switch (family) {
        case text_family::none:
            return {};
        case text_family::japanese_kanji:
            return "漢字だけの日本語（Shift_JIS、Windows の CP932）";
        case text_family::chinese:
            return "中国語（GB18030、Big5 など）";
        case text_family::korean:
            return "韓国語（EUC-KR、CP949 など）";
        case text_family::cyrillic:
            return "ロシア語などのキリル文字（KOI8-R、CP1251 など）";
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
