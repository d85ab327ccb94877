// The byte kernels: each at every level this processor runs, against the plain version, and
// the plain versions against tables of cases. A level without a version of its own runs
// another version, as kernels.h says; its rows would check nothing new, so each kernel's tests
// name the levels that have one.
#include "kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_levels.h"
#include "test_support.h"

namespace rowpeek {
namespace {

using testing::level_name;
using testing::processor_levels;
using testing::visible;

using namespace std::string_literals;

// The levels with a version of their own, kernel by kernel, as kernels.h lists them.
constexpr std::initializer_list<simd_level> UTF8_VERSIONS = {simd_level::plain, simd_level::avx2,
                                                             simd_level::avx512};
constexpr std::initializer_list<simd_level> NON_ASCII_VERSIONS = {
    simd_level::plain, simd_level::avx2, simd_level::avx512};
constexpr std::initializer_list<simd_level> COUNT_VERSIONS = {simd_level::plain, simd_level::sse2,
                                                              simd_level::avx2, simd_level::avx512};
constexpr std::initializer_list<simd_level> DOUBLE_QUOTE_VERSIONS = {
    simd_level::plain, simd_level::sse2, simd_level::avx2};
constexpr std::initializer_list<simd_level> NEEDLE_VERSIONS = {simd_level::plain, simd_level::avx2,
                                                               simd_level::avx512};
constexpr std::initializer_list<simd_level> SEPARATOR_VERSIONS = {
    simd_level::plain, simd_level::sse2, simd_level::avx2};
constexpr std::initializer_list<simd_level> MARK_VERSIONS = {simd_level::plain, simd_level::avx2};

// Those of `own` that this processor runs.
std::vector<simd_level> levels_with_own_version(std::initializer_list<simd_level> own) {
    std::vector<simd_level> levels;
    for (const simd_level level : processor_levels()) {
        if (std::find(own.begin(), own.end(), level) != own.end()) levels.push_back(level);
    }
    return levels;
}

// A level without a version of its own gives exactly what the version it names gives.
TEST(Kernels, LevelsWithoutAVersionFallBackAsTheHeaderSays) {
    const std::string text = "ab,\"c\"\n\xE6\x97\xA5,\xFF\"" + std::string(100, 'x') + "\xC3";
    const std::vector<needle> needles = {make_needle("X\"", true)};
    for (const simd_level level : processor_levels()) {
        if (level != simd_level::sse2) continue;
        EXPECT_EQ(find_invalid_utf8(text, level), find_invalid_utf8(text, simd_level::plain));
        EXPECT_EQ(find_non_ascii(text, level), find_non_ascii(text, simd_level::plain));
        EXPECT_EQ(find_first_needle(text, needles, level),
                  find_first_needle(text, needles, simd_level::plain));
    }
    if (detect_simd_level() >= simd_level::avx2) {
        EXPECT_EQ(count_double_quotes(text, simd_level::avx2),
                  count_double_quotes(text, simd_level::sse2));
    }
    if (detect_simd_level() >= simd_level::avx512) {
        const simd_level avx512 = simd_level::avx512;
        EXPECT_EQ(count_double_quotes(text, avx512), count_double_quotes(text, simd_level::sse2));
        std::size_t commas[50];
        std::size_t avx2_commas[50];
        ASSERT_EQ(find_separators(text, commas, avx512),
                  find_separators(text, avx2_commas, simd_level::avx2));
    }
}

// Pieces of CSV text, mostly well-formed; random bytes are mixed in to break it.
const std::vector<std::string> PIECES = {
    "a",  "b",  "z",  "Z",  ",",  ",",    ",",   "\"",  "\"", "\n", "\n",          "\n",
    "\n", "\r", " ",  "ß",  "SS", "ss",   "ı",   "I",   "ﬁ",  "鷹", "司",          "é",
    "É",  "ab", "zz", "AB", "x",  "\"\"", ",\"", "\",", "ǰ",  "ﬀ",  "\t",          "\xC2\x85",
    "Ｓ", "ｓ", "Ｔ", "ｔ", "３", "ｳ",    "東",  "林",  "ſ",  "海", "\xE1\xBA\x96"};

// ---------------------------------------------------------------------------------------------
// UTF-8 validation (own versions: plain, AVX2)

struct utf8_case {
    std::string bytes;
    bool valid;
    const char* why;
};

const std::vector<utf8_case>& utf8_cases() {
    static const std::vector<utf8_case> cases = {
        {"", true, "empty text"},
        {"plain ASCII, long enough for the eight-byte path", true, "ASCII"},
        {"\x00"s, true, "NUL alone"},
        {"a\0b"s, true, "NUL inside"},
        {"\x7F", true, "DEL is ASCII"},
        {"\xC2\x80", true, "lowest two-byte character U+0080"},
        {"\xC3\xA9", true, "e acute"},
        {"\xDF\xBF", true, "highest two-byte character U+07FF"},
        {"\xE0\xA0\x80", true, "lowest three-byte character U+0800"},
        {"\xE3\x81\x82", true, "hiragana a"},
        {"\xED\x9F\xBF", true, "U+D7FF just below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000 just above the surrogates"},
        {"\xEF\xBB\xBF", true, "byte-order mark"},
        {"\xEF\xBF\xBF", true, "U+FFFF"},
        {"\xF0\x90\x80\x80", true, "lowest four-byte character U+10000"},
        {"\xF0\x9D\x84\x9E", true, "musical G clef"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF, the last code point"},
        {"abcdefgh\xE6\x97\xA5\xE6\x9C\xAC", true, "ASCII word then kanji"},
        {"\xC0\x80", false, "overlong NUL with C0"},
        {"\xC0\xAF", false, "overlong slash with C0"},
        {"\xC1\xBF", false, "overlong with C1"},
        {"\xE0\x80\x80", false, "overlong three-byte E0 80"},
        {"\xE0\x9F\xBF", false, "overlong three-byte E0 9F"},
        {"\xF0\x80\x80\x80", false, "overlong four-byte F0 80"},
        {"\xF0\x8F\xBF\xBF", false, "overlong four-byte F0 8F"},
        {"\xED\xA0\x80", false, "surrogate U+D800"},
        {"\xED\xBF\xBF", false, "surrogate U+DFFF"},
        {"\xF4\x90\x80\x80", false, "U+110000, above the last code point"},
        {"\xF5\x80\x80\x80", false, "F5 never starts a sequence"},
        {"\xF8\x88\x80\x80\x80", false, "five-byte form"},
        {"\xFE", false, "FE"},
        {"\xFF", false, "FF"},
        {"\x80", false, "stray continuation byte"},
        {"a\xBFz", false, "stray continuation byte inside ASCII"},
        {"\xC3\xA9\xA9", false, "continuation byte after a complete character"},
        {"\xC3", false, "two-byte sequence cut at the end"},
        {"abc\xE3\x81", false, "three-byte sequence cut at the end"},
        {"\xE3", false, "lone three-byte lead at the end"},
        {"\xF0\x9D\x84", false, "four-byte sequence cut at the end"},
        {"\xC3z", false, "lead byte followed by ASCII"},
        {"\xE3\x81z", false, "three-byte lead, one continuation byte, then ASCII"},
        {"\xF0\x9D\x84z", false, "four-byte sequence missing its last byte"},
        {"abcdefghijklmno\xFF", false, "bad byte after two ASCII words"},
        {"\x82\xA0\x82\xA2", false, "Shift-JIS hiragana"},
    };
    return cases;
}

TEST(Utf8Validation, Table) {
    for (const utf8_case& c : utf8_cases()) {
        EXPECT_EQ(is_valid_utf8(c.bytes, simd_level::plain), c.valid)
            << visible(c.bytes) << ": " << c.why;
    }
}

// Long texts go through the vector validators, which work on blocks of 32 or 64 bytes: every case
// must keep its answer wherever it lands in a block, at the end of the text or before more,
// and at every level. Valid text around a case does not change its answer, and the offset
// given for a fault lies in the case's own bytes, the same at every level.
TEST(Utf8Validation, SameAnswerAtEveryPositionAndLevel) {
    const std::string befores[] = {"", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9D\x84\x9E"};
    for (const utf8_case& c : utf8_cases()) {
        for (const std::string& before : befores) {
            for (std::size_t pad = 0; pad <= 140; ++pad) {
                for (const std::size_t after : {0, 1, 31, 32, 33, 64}) {
                    const std::string text =
                        before + std::string(pad, 'p') + c.bytes + std::string(after, 'q');
                    const std::size_t start = before.size() + pad;
                    const std::size_t plain = find_invalid_utf8(text, simd_level::plain);
                    if (c.valid) {
                        ASSERT_EQ(plain, text.size()) << visible(text) << ": " << c.why;
                    } else {
                        ASSERT_GE(plain, start) << visible(text) << ": " << c.why;
                        ASSERT_LT(plain, start + c.bytes.size()) << visible(text) << ": " << c.why;
                    }
                    for (const simd_level level : levels_with_own_version(UTF8_VERSIONS)) {
                        ASSERT_EQ(find_invalid_utf8(text, level), plain)
                            << visible(text) << ": " << c.why << ", " << level_name(level);
                    }
                }
            }
        }
    }
}

// The AVX2 validator checks text that is seldom ASCII, as Japanese text is, stride by stride
// without testing blocks for ASCII first. A character cut short where such a stride ends, or a
// bad byte at its edge, is found also when ASCII follows, as is one inside it, at every level.
TEST(Utf8Validation, FaultsAtTheEdgesOfStridesOfOtherCharacters) {
    const std::string kanji = "\xE6\x97\xA5";
    const simd_level plain = simd_level::plain;
    const std::size_t S = COUNT_STRIDE;
    struct Fault {
        std::size_t at;  // from the end of the first stride
        std::string bytes;
    };
    const Fault faults[] = {{1, "\xE6"}, {2, "\xE6\x97"}, {3, "\xF0\x9F\x98"}, {1, "\xFF"},
                            {0, "\x97"}, {33, "\xE6"},    {S / 2, "\xC3("},    {2, "\xC3"}};
    for (const Fault& f : faults) {
        for (const std::string& after : {std::string(S + 100, 'a'), kanji + std::string(S, 'a')}) {
            // Whole characters, then ASCII up to the fault, then the fault and what follows.
            std::string text;
            while (text.size() + 3 <= S - f.at) text += kanji;
            text.resize(S - f.at, 'b');
            text += f.bytes + after;
            SCOPED_TRACE(std::to_string(f.at) + " " + visible(f.bytes) + ", " +
                         std::to_string(after.size()));
            const std::size_t expected = find_invalid_utf8(text, plain);
            ASSERT_LT(expected, text.size());
            for (const simd_level level : processor_levels()) {
                EXPECT_EQ(find_invalid_utf8(text, level), expected) << level_name(level);
                std::vector<byte_counts> table(text.size() / COUNT_STRIDE + 1);
                EXPECT_EQ(scan_block(text, table, level).first_invalid, expected)
                    << level_name(level);
            }
        }
    }
}

// The offset is the first byte of the first sequence that is not well-formed: a truncated
// sequence counts from its lead byte.
TEST(Utf8Validation, OffsetOfTheFirstFault) {
    struct Case {
        std::string text;
        std::size_t offset;
    };
    const std::string long_ascii(100, 'a');
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"\xFF", 0},
        {"ab\x80", 2},
        {"\xC3\xA9\xC3", 2},              // truncated at the end
        {"\xE3\x81\nx", 0},               // cut short by a line feed
        {"\xE6\x97\xA5\xED\xA0\x80", 3},  // a surrogate after a kanji
        {long_ascii + "\xC0\x80" + long_ascii + "\xFF", 100},
        {long_ascii + "\xE6\x97\xA5" + long_ascii + "\xF4\x90\x80\x80", 203},
    };
    for (const Case& c : cases) {
        for (const simd_level level : processor_levels()) {
            EXPECT_EQ(find_invalid_utf8(c.text, level), c.offset)
                << visible(c.text) << ", " << level_name(level);
        }
    }
}

// Every lead byte from 0x80 up, followed by enough continuation bytes: only the lead bytes
// of well-formed sequences may pass.
TEST(Utf8Validation, LeadBytes) {
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        std::string bytes(1, static_cast<char>(lead));
        const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        bytes.append(extra, static_cast<char>(0xA0));  // never overlong for E0, never > U+10FFFF
        const bool expected = (lead >= 0xC2 && lead <= 0xDF) ||
                              (lead >= 0xE0 && lead <= 0xEF && lead != 0xED) ||
                              (lead >= 0xF0 && lead <= 0xF3);
        EXPECT_EQ(is_valid_utf8(bytes, simd_level::plain), expected) << visible(bytes);
    }
}

// ---------------------------------------------------------------------------------------------
// Double-quote counting (own versions: plain, SSE2, AVX2)

// Long texts are counted sixteen or thirty-two bytes at a time, in byte lanes that must not
// overflow; a short one goes from the AVX2 version to the SSE2 one.
TEST(CountDoubleQuotes, EveryLength) {
    for (const simd_level level : levels_with_own_version(DOUBLE_QUOTE_VERSIONS)) {
        SCOPED_TRACE(level_name(level));
        for (std::size_t length = 0; length < 300; ++length) {
            std::string text;
            for (std::size_t i = 0; i < length; ++i) text += i % 3 == 0 ? '"' : 'x';
            EXPECT_EQ(count_double_quotes(text, level), (length + 2) / 3) << length;
            EXPECT_EQ(count_double_quotes(std::string(length, '"'), level), length);
        }
        for (const std::size_t length : {16u * 255, 16u * 255 + 1, 16u * 256, 16u * 600 + 9,
                                         32u * 255, 32u * 255 + 1, 32u * 256 + 17, 32u * 600}) {
            EXPECT_EQ(count_double_quotes(std::string(length, '"'), level), length);
            EXPECT_EQ(count_double_quotes(std::string(length, '"').substr(1), level), length - 1);
        }
        EXPECT_EQ(count_double_quotes("a,\"He said \"\"hi\"\"\",b", level), 6u);
        // Japanese quote marks are no double quotes.
        EXPECT_EQ(count_double_quotes("\xE3\x80\x9D\xE3\x80\x9F", level), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Every kernel on random text

TEST(Kernels, AgreeWithThePlainVersionsOnRandomText) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> coin(0, 9);
    const std::vector<needle> needles = {make_needle("AB", true), make_needle("\",\""),
                                         make_needle("\xC3\x9F")};
    // Full-width letters in either case, as the look-ahead makes them: ＳＴ or ｓｔ, mixed.
    const std::vector<needle> alternatives = {
        make_needle("\xEF\xBC\xB3\xEF\xBC\xB4", false, "\xEF\xBD\x93\xEF\xBD\x94"),
        make_needle("ZZ\xE6\x9D\xB1", true)};
    // Two needles of letters in either case, and letters beside an exact byte.
    const std::vector<needle> letters = {make_needle("AB", true), make_needle("Z,S", true)};
    // Four needles of one byte at each probe or of letters: as many as are searched together.
    const std::vector<needle> four = {make_needle("AB", true), make_needle("Z,S", true),
                                      make_needle("\",\""), make_needle("\xC3\x9F")};
    // Many characters, as the look-ahead looks for those whose upper case holds a keyword's
    // letters: searched at once by their first two bytes, some sharing them.
    const std::vector<needle> characters = {
        make_needle("\xC3\x9F"),         make_needle("\xC4\xB1"),     make_needle("\xC5\xBF"),
        make_needle("\xEF\xAC\x81"),     make_needle("\xEF\xAC\x83"), make_needle("\xE6\x9D\xB1"),
        make_needle("\xE1\xBA\x96\xC3"), make_needle("\xE6\xB5\xB7"), make_needle("\xEF\xBC\xB3")};
    // The characters whose upper case brings in the letters of yoshida: no two of their first
    // two bytes differ and share the low nibble of the first, which a look-up by it tests.
    const std::vector<needle> specials = {make_needle("\xC3\x9F"),     make_needle("\xC4\xB1"),
                                          make_needle("\xC5\xBF"),     make_needle("\xE1\xBA\x96"),
                                          make_needle("\xE1\xBA\x99"), make_needle("\xEF\xAC\x81"),
                                          make_needle("\xEF\xAC\x83"), make_needle("\xEF\xAC\x85")};
    // More than eight, not all of them by their first two bytes.
    std::vector<needle> mixed = characters;
    mixed.push_back(make_needle("Z,S", true));
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, 200)(rng);
        for (int i = 0; i < n; ++i) {
            // Mostly well-formed text, sometimes a random byte to break it.
            if (coin(rng) == 0) {
                text += static_cast<char>(byte(rng));
            } else {
                text += PIECES[piece(rng)];
            }
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        const simd_level plain = simd_level::plain;
        for (const simd_level level : levels_with_own_version(UTF8_VERSIONS)) {
            ASSERT_EQ(find_invalid_utf8(text, level), find_invalid_utf8(text, plain));
        }
        for (const simd_level level : levels_with_own_version(NON_ASCII_VERSIONS)) {
            ASSERT_EQ(find_non_ascii(text, level), find_non_ascii(text, plain));
        }
        const byte_counts counts = count_line_feeds_and_quotes(text, plain);
        for (const simd_level level : levels_with_own_version(COUNT_VERSIONS)) {
            const byte_counts c = count_line_feeds_and_quotes(text, level);
            ASSERT_EQ(c.line_feeds, counts.line_feeds);
            ASSERT_EQ(c.double_quotes, counts.double_quotes);
        }
        for (const simd_level level : levels_with_own_version(DOUBLE_QUOTE_VERSIONS)) {
            ASSERT_EQ(count_double_quotes(text, level), counts.double_quotes);
        }
        for (const simd_level level : levels_with_own_version(NEEDLE_VERSIONS)) {
            ASSERT_EQ(find_first_needle(text, needles, level),
                      find_first_needle(text, needles, plain));
            ASSERT_EQ(find_first_needle(text, alternatives, level),
                      find_first_needle(text, alternatives, plain));
            ASSERT_EQ(find_first_needle(text, letters, level),
                      find_first_needle(text, letters, plain));
            ASSERT_EQ(find_first_needle(text, four, level), find_first_needle(text, four, plain));
            ASSERT_EQ(find_first_needle(text, std::span(letters).subspan(1), level),
                      find_first_needle(text, std::span(letters).subspan(1), plain));
            ASSERT_EQ(find_first_needle(text, characters, level),
                      find_first_needle(text, characters, plain));
            ASSERT_EQ(find_first_needle(text, mixed, level), find_first_needle(text, mixed, plain));
            ASSERT_EQ(find_first_needle(text, specials, level),
                      find_first_needle(text, specials, plain));
            ASSERT_EQ(find_first_needle(text, std::span(characters).first(8), level),
                      find_first_needle(text, std::span(characters).first(8), plain));
        }
        std::size_t plain_commas[50];
        const std::size_t separators = find_separators(text, plain_commas, plain);
        for (const simd_level level : levels_with_own_version(SEPARATOR_VERSIONS)) {
            std::size_t commas[50];
            ASSERT_EQ(find_separators(text, commas, level), separators);
            for (std::size_t k = 0; k < separators; ++k) ASSERT_EQ(commas[k], plain_commas[k]);
            // A shorter table stops the scan early, with the same first positions.
            std::size_t three[3];
            const std::size_t stored = find_separators(text, three, level);
            ASSERT_EQ(stored, std::min<std::size_t>(separators, 3));
            for (std::size_t k = 0; k < stored; ++k) ASSERT_EQ(three[k], plain_commas[k]);
        }
        // The line scan: the first line's length, quotes and separators in one pass, as the
        // separator scan and the quote count find them on the line alone, with or without the
        // carriage return before its line feed.
        const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
        std::string_view no_cr = line;
        if (no_cr.ends_with('\r')) no_cr.remove_suffix(1);
        std::size_t line_commas[50];
        const std::size_t line_separators = find_separators(no_cr, line_commas, plain);
        const std::size_t line_quotes = count_double_quotes(line, plain);
        for (const simd_level level : processor_levels()) {
            std::size_t commas[50];
            const line_scan scan = scan_line(text, commas, level);
            ASSERT_EQ(scan.length, line.size()) << level_name(level);
            ASSERT_EQ(scan.double_quotes, line_quotes) << level_name(level);
            ASSERT_EQ(scan.separators, line_separators) << level_name(level);
            for (std::size_t k = 0; k < line_separators; ++k) ASSERT_EQ(commas[k], line_commas[k]);
            std::size_t three[3];
            const line_scan short_table = scan_line(text, three, level);
            ASSERT_EQ(short_table.separators, std::min<std::size_t>(line_separators, 3));
            ASSERT_EQ(short_table.length, line.size());
            ASSERT_EQ(short_table.double_quotes, line_quotes);
        }
    }
}

// Long lines dense with commas and quotes, so that the vector line scans meet quoted fields
// that open and close within one block of bytes, span blocks, and end at a block's edge, with
// a table that fills up mid-block.
TEST(LineScan, LongLinesAgreeWithThePlainVersion) {
    std::mt19937 rng(3);
    const std::vector<std::string> pieces = {"a", ",", ",", "\"", ",\"", "\",", "\"\"", "é", "xy"};
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 400)(rng);
        while (text.size() < length) text += pieces[piece(rng)];
        text += round % 2 == 0 ? "\n\",\"" : "";
        SCOPED_TRACE(visible(text));
        std::size_t plain_commas[200];
        const line_scan plain = scan_line(text, plain_commas, simd_level::plain);
        for (const simd_level level : processor_levels()) {
            for (const std::size_t table : {std::size_t{200}, std::size_t{5}}) {
                std::size_t commas[200];
                const line_scan scan =
                    scan_line(text, std::span<std::size_t>(commas, table), level);
                ASSERT_EQ(scan.length, plain.length) << level_name(level);
                ASSERT_EQ(scan.double_quotes, plain.double_quotes) << level_name(level);
                ASSERT_EQ(scan.separators, std::min(plain.separators, table)) << level_name(level);
                for (std::size_t k = 0; k < scan.separators; ++k)
                    ASSERT_EQ(commas[k], plain_commas[k]) << level_name(level) << " " << k;
            }
        }
    }
}

// Long texts, past what a vector version counts before it sums its lanes, some of nothing but
// line feeds or quotes, so that every lane counts as far as it can.
TEST(CountLineFeedsAndQuotes, LongTextsAgreeWithThePlainVersion) {
    std::mt19937 rng(5);
    for (const std::size_t size : {8159u, 8160u, 8161u, 8192u, 20000u, 65536u}) {
        for (const int kind : {0, 1, 2, 3}) {
            std::string text(size, 'x');
            for (char& c : text) {
                const int r = static_cast<int>(rng() % 8);
                c = kind == 0 ? '\n' : kind == 1 ? '"' : r == 0 ? '\n' : r == 1 ? '"' : 'x';
            }
            const byte_counts expected = count_line_feeds_and_quotes(text, simd_level::plain);
            for (const simd_level level : levels_with_own_version(COUNT_VERSIONS)) {
                const byte_counts got = count_line_feeds_and_quotes(text, level);
                EXPECT_EQ(got.line_feeds, expected.line_feeds) << size << level_name(level);
                EXPECT_EQ(got.double_quotes, expected.double_quotes) << size << level_name(level);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Block scan (own versions: plain, AVX2, AVX-512)

// The first pass over a block says what the non-ASCII scan and the validation say, and its
// table holds the counts of every whole number of strides, on texts of several strides with
// the first non-ASCII byte and the first fault anywhere, or nowhere.
TEST(BlockScan, AgreesWithTheSeparateKernels) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    const simd_level plain = simd_level::plain;
    // Whole strides of ASCII with the first other byte just after them, in the last bytes of
    // the text, or just before the end of a stride; then texts at random.
    const std::size_t S = COUNT_STRIDE;
    const std::vector<std::pair<std::size_t, std::size_t>> placed = {
        {2 * S + 10, 2 * S}, {2 * S + 63, 2 * S + 62}, {2 * S + 64, 2 * S + 1},
        {3 * S, 3 * S - 1},  {3 * S + 1, 3 * S},       {S + 100, 1}};
    for (int round = 0; round < 300 + 2 * static_cast<int>(placed.size()); ++round) {
        std::string text;
        if (round < 2 * static_cast<int>(placed.size())) {
            const auto [size, at] = placed[static_cast<std::size_t>(round / 2)];
            text.assign(size, 'a');
            for (std::size_t i = 7; i < size; i += 61) text[i] = i % 2 != 0 ? '\n' : '"';
            // A byte that is never valid, or a character of two bytes (cut short at the end).
            if (round % 2 != 0) {
                text[at] = '\xFF';
            } else {
                text.replace(at, 2, "\xC3\xA9").resize(size);
            }
        } else {
            const std::size_t size =
                std::uniform_int_distribution<std::size_t>(0, 3 * COUNT_STRIDE + 200)(rng);
            // An ASCII stretch first, of any length, then pieces.
            text.assign(std::uniform_int_distribution<std::size_t>(0, size)(rng), 'a');
            while (text.size() < size) text += PIECES[piece(rng)];
            if (round % 3 == 0 && !text.empty()) {
                text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng)] = '\xFF';
            }
            if (round % 5 == 0) text += "\xE6\x97";  // a character cut short at the end
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(text.size()) +
                     " bytes");
        for (const simd_level level : processor_levels()) {
            std::vector<byte_counts> table(text.size() / COUNT_STRIDE + 1);
            const block_scan scan = scan_block(text, table, level);
            ASSERT_EQ(scan.first_non_ascii, find_non_ascii(text, plain)) << level_name(level);
            ASSERT_EQ(scan.first_invalid, find_invalid_utf8(text, plain)) << level_name(level);
            for (std::size_t k = 0; k < table.size(); ++k) {
                const byte_counts expected = count_line_feeds_and_quotes(
                    std::string_view(text).substr(0, k * COUNT_STRIDE), plain);
                ASSERT_EQ(table[k].line_feeds, expected.line_feeds) << level_name(level) << k;
                ASSERT_EQ(table[k].double_quotes, expected.double_quotes) << level_name(level) << k;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Needle search (own versions: plain, AVX2) and the non-ASCII scan (own versions: plain, AVX2)

std::size_t find_needle(std::string_view text, const needle& n, simd_level level) {
    return find_first_needle(text, std::span<const needle>(&n, 1), level);
}

TEST(NeedleSearch, FindsTheFirstOccurrence) {
    for (const simd_level level : levels_with_own_version(NEEDLE_VERSIONS)) {
        SCOPED_TRACE(level_name(level));
        std::mt19937 rng(11);
        const std::string alphabet = "aAbBzZ,\"\n é";
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        for (int round = 0; round < 5000; ++round) {
            std::string text;
            const int n = std::uniform_int_distribution<int>(0, 300)(rng);
            for (int i = 0; i < n; ++i) text += alphabet[pick(rng)];
            const std::string key = round % 2 ? "AZ" : "B\"Z";
            const needle either_case = make_needle(key, true);
            const needle exact = make_needle(key);
            std::string lowered = text;
            for (char& c : lowered) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            const std::size_t expect_either = lowered.find(key);
            const std::size_t expect_exact = text.find(key);
            EXPECT_EQ(find_needle(text, either_case, level),
                      expect_either == std::string::npos ? text.size() : expect_either);
            EXPECT_EQ(find_needle(text, exact, level),
                      expect_exact == std::string::npos ? text.size() : expect_exact);
            const needle other = make_needle("\"Z,");
            const std::vector<needle> both = {either_case, other};
            EXPECT_EQ(
                find_first_needle(text, both, level),
                std::min(find_needle(text, either_case, level), find_needle(text, other, level)));
            const auto high = std::find_if(text.begin(), text.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
            });
            for (const simd_level scan : levels_with_own_version(NON_ASCII_VERSIONS)) {
                EXPECT_EQ(find_non_ascii(text, scan),
                          static_cast<std::size_t>(high - text.begin()));
            }
        }
    }
}

// A needle with alternatives accepts, at each position, its byte or the alternative byte:
// full-width letters in either case, at every level, also where the text is long enough for
// the vector loop and the match sits at its very end.
TEST(NeedleSearch, AcceptsTheAlternativeByteAtEachPosition) {
    const needle full_width =
        make_needle("\xEF\xBC\xB3\xEF\xBC\xB4", false, "\xEF\xBD\x93\xEF\xBD\x94");
    const std::string filler(100, 'x');
    struct Case {
        std::string text;
        std::size_t at;
    };
    const std::vector<Case> cases = {
        {"ab\xEF\xBD\x93\xEF\xBC\xB4", 2},                        // ｓＴ
        {"\xEF\xBC\xB3\xEF\xBC\xA1\xEF\xBD\x93\xEF\xBD\x94", 6},  // ＳＡ, then ｓｔ
        {"ST st", 5},                                             // ASCII is not full-width
        {filler + "\xEF\xBC\xB3\xEF\xBD\x94", 100},               // Ｓｔ at the end
        {filler + "\xEF\xBC\xB3\xEF\xBD", 105},                   // cut short: none
    };
    for (const simd_level level : levels_with_own_version(NEEDLE_VERSIONS)) {
        for (const Case& c : cases) {
            EXPECT_EQ(find_needle(c.text, full_width, level), c.at)
                << visible(c.text) << ", " << level_name(level);
        }
    }
}

// The probes are chosen when the needle is made, not in each search: many searches of short
// texts for a needle of 16 MiB cost each its text only. Choosing them in every search would go
// through the whole needle each time, some 3 * 10^10 bytes here.
TEST(NeedleSearch, ALongNeedleCostsEachSearchItsTextOnly) {
    std::string key(16 << 20, 'E');
    key[12345] = 'Q';
    const needle n = make_needle(key, true);
    EXPECT_EQ(n.first_probe, 12345u);  // the rarest byte
    std::string text(4096, 'e');
    text[0] = 'Q';
    for (const simd_level level : levels_with_own_version(NEEDLE_VERSIONS)) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t found = 0;
        for (int i = 0; i < 1000; ++i) found += find_needle(text, n, level) == text.size();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(found, 1000u) << level_name(level);
        EXPECT_LT(took.count(), 10.0) << level_name(level);
    }
}

// An empty needle occurs at 0, at every level and among others.
TEST(NeedleSearch, EmptyNeedleOccursAtTheStart) {
    const std::string text(100, 'x');
    const std::vector<needle> needles = {make_needle("Y", true), make_needle("")};
    for (const simd_level level : processor_levels()) {
        EXPECT_EQ(find_first_needle(text, needles, level), 0u) << level_name(level);
        EXPECT_EQ(find_first_needle("", needles, level), 0u) << level_name(level);
    }
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// The probes move to the bytes the file holds least: a letter rare in text but common in the
// file (every x of example.jp) gives way to one the file lacks.
TEST(NeedleSearch, ProbesRankedByTheFileAvoidItsCommonBytes) {
    needle n = make_needle("ZZQXJ", true);
    byte_frequencies counts{};
    count_bytes(repeated("yoshida.hanako592@example.jp,jj\n", 100), counts);
    EXPECT_EQ(counts[static_cast<unsigned char>('x')], 100u);
    rank_probes_by(n, counts);
    for (const std::size_t probe : {n.first_probe, n.second_probe}) {
        EXPECT_TRUE(n.bytes[probe] == 'Z' || n.bytes[probe] == 'Q') << n.bytes[probe];
    }
    EXPECT_NE(n.first_probe, n.second_probe);
    // Wherever the probes lie, the search finds the same.
    const std::string text = repeated("example.jp,", 20) + "zzqxj";
    for (const simd_level level : levels_with_own_version(NEEDLE_VERSIONS)) {
        EXPECT_EQ(find_needle(text, n, level), text.size() - 5) << level_name(level);
    }
}

// ---------------------------------------------------------------------------------------------
// Record marks (own versions: plain, AVX2)

struct marked {
    std::vector<std::uint32_t> separators;
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> separators_before;  // each end's
    std::vector<std::uint32_t> inner;
    std::size_t past_last_quote = 0;
};

// Marks `text` in pieces that end at `cuts`, carrying the state from each piece to the next.
marked mark_in_pieces(std::string_view text, std::vector<std::size_t> cuts, simd_level level) {
    std::vector<std::uint32_t> separators(text.size() + MARK_SLACK);
    std::vector<record_end> ends(text.size() + MARK_SLACK);
    std::vector<std::uint32_t> inner(text.size() + MARK_SLACK);
    record_marks found{separators.data(), 0, ends.data(), 0, inner.data(), 0};
    mark_state state;
    cuts.push_back(text.size());
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        mark_records(text, from, to, state, found, level);
        from = to;
    }
    marked got;
    got.separators.assign(separators.begin(),
                          separators.begin() + static_cast<std::ptrdiff_t>(found.separator_count));
    for (std::size_t k = 0; k < found.end_count; ++k) {
        got.ends.push_back(ends[k].at);
        got.separators_before.push_back(ends[k].separators_before);
    }
    got.inner.assign(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(found.inner_count));
    got.past_last_quote = state.past_last_quote;
    return got;
}

// What the marks must be, from the dialect's own pieces: records assembled by the quotes of
// each physical line, and the separators `find_separators` finds in each. The bytes of a record
// as they stand in the file have the same separators as its text with join texts in place of
// line ends, since a join holds no comma and no quote.
marked marks_by_records(std::string_view text) {
    marked expected;
    std::size_t record_start = 0;
    bool odd = false;
    std::vector<std::size_t> table(text.size() + 1);
    auto separators_of = [&](std::size_t from, std::size_t to) {
        const std::size_t found =
            find_separators(text.substr(from, to - from), table, simd_level::plain);
        for (std::size_t k = 0; k < found; ++k) {
            expected.separators.push_back(static_cast<std::uint32_t>(from + table[k]));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') odd = !odd;
        if (text[i] != '\n') continue;
        if (odd) {
            expected.inner.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        separators_of(record_start, i);
        expected.ends.push_back(static_cast<std::uint32_t>(i));
        expected.separators_before.push_back(
            static_cast<std::uint32_t>(expected.separators.size()));
        record_start = i + 1;
    }
    separators_of(record_start, text.size());
    const std::size_t last_quote = text.rfind('"');
    expected.past_last_quote = last_quote == std::string_view::npos ? 0 : last_quote + 1;
    return expected;
}

void expect_same_marks(const marked& got, const marked& expected) {
    ASSERT_EQ(got.separators, expected.separators);
    ASSERT_EQ(got.ends, expected.ends);
    ASSERT_EQ(got.separators_before, expected.separators_before);
    ASSERT_EQ(got.inner, expected.inner);
    // Past the last quote by less than the slack, and only where there is one.
    ASSERT_GE(got.past_last_quote, expected.past_last_quote);
    ASSERT_LT(got.past_last_quote, expected.past_last_quote + QUOTE_END_SLACK);
    if (expected.past_last_quote == 0) {
        ASSERT_EQ(got.past_last_quote, 0u);
    }
}

TEST(RecordMarks, Table) {
    struct Case {
        std::string_view text;
        std::vector<std::uint32_t> separators;
        std::vector<std::uint32_t> ends;
        std::vector<std::uint32_t> inner;
    };
    const std::vector<Case> cases = {
        {"", {}, {}, {}},
        {"a,b\n", {1}, {3}, {}},
        {"a,\"x,y\",c\n", {1, 7}, {9}, {}},
        {"\"x,y\",c\n", {2, 5}, {7}, {}},                  // a first field is not protected
        {"1,\"x,\"y\",2", {1, 4, 8}, {}, {}},              // a comma before a quote separates
        {"1,\"a\"\",b\",2\n", {1, 6, 9}, {11}, {}},        // and one after a doubled quote
        {"a,\"b\nc,d\",e\n", {1, 9}, {11}, {4}},           // a quoted field over two lines
        {"a,\"b\n\nc\",e\n", {1, 8}, {10}, {4, 5}},        // with an empty line inside
        {"a,\"b\nx,y\n", {1}, {}, {4, 8}},                 // a record left open at the end
        {"a,\"b\nc\"\r\nd,e\r\n", {1, 10}, {8, 13}, {4}},  // CR LF
        {"a,\"b\"x,c\nd,e\n", {1, 10}, {8, 12}, {}},       // the quoted state ends with the record
        {"\n\n", {}, {0, 1}, {}},                          // empty lines end empty records
    };
    for (const Case& c : cases) {
        for (const simd_level level : levels_with_own_version(MARK_VERSIONS)) {
            const marked got = mark_in_pieces(c.text, {}, level);
            EXPECT_EQ(got.separators, c.separators) << visible(c.text) << level_name(level);
            EXPECT_EQ(got.ends, c.ends) << visible(c.text) << level_name(level);
            EXPECT_EQ(got.inner, c.inner) << visible(c.text) << level_name(level);
            expect_same_marks(got, marks_by_records(c.text));
        }
    }
}

// Random text marked whole and in pieces that end anywhere, at every level, against the
// records the dialect's own pieces make of it. Long texts dense with commas and quotes, so
// that quoted fields open and close within one block of bytes, span blocks and records, and
// end at a block's edge; and texts of long fields, as Japanese text makes them, with a
// separator every few dozen bytes.
TEST(RecordMarks, AgreeWithTheRecordsOfRandomText) {
    std::mt19937 rng(11);
    const std::vector<std::string> dense = {"a", ",",  ",",  "\"",   ",\"", "\",", "\"\"",
                                            "é", "xy", "\n", "\r\n", ",,",  "\n\n"};
    const std::vector<std::string> sparse = {"東京都", "abcdefgh", "abcdefgh", "abcdefgh",
                                             ",",      ",\"",      "\",",      "\n"};
    for (int round = 0; round < 3000; ++round) {
        const std::vector<std::string>& pieces = round % 3 == 0 ? sparse : dense;
        std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, round % 10 == 0 ? 6000 : 300)(rng);
        for (int i = 0; i < n; ++i) text += pieces[piece(rng)];
        // Blocks without a quote after the last one that has any.
        if (round % 4 == 1) {
            text.append(std::uniform_int_distribution<std::size_t>(0, 3 * QUOTE_END_SLACK)(rng),
                        'q');
        }
        std::vector<std::size_t> cuts;
        const int pieces_of_text = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int k = 0; k < pieces_of_text; ++k) {
            cuts.push_back(std::uniform_int_distribution<std::size_t>(0, text.size())(rng));
        }
        std::sort(cuts.begin(), cuts.end());
        SCOPED_TRACE(visible(text));
        const marked expected = marks_by_records(text);
        for (const simd_level level : levels_with_own_version(MARK_VERSIONS)) {
            SCOPED_TRACE(level_name(level));
            expect_same_marks(mark_in_pieces(text, {}, level), expected);
            expect_same_marks(mark_in_pieces(text, cuts, level), expected);
        }
    }
}

// Stretches of 4 KiB and more without a double quote, which are marked by their commas and line
// feeds alone, wherever the state lets them: after a quoted field that is still open, after a
// quote that leaves the quotes odd with no field open, after one that leaves a field open with
// the quotes even, before a quote that makes the stretch's last comma open a field, and among
// quotes now and then in random text.
TEST(RecordMarks, StretchesWithoutQuotesAgree) {
    const std::string plain = repeated("ab,c,\r\n,d\n", 500);  // 5000 bytes
    const std::string no_feed = repeated("ab,c,d,", 800);
    std::vector<std::string> texts = {
        plain,
        "a,\"b\n" + plain + "\",e\n" + plain,               // a quoted field open over lines
        "a\"b\n" + plain + "\"\n" + plain,                  // odd quotes, no field open
        "a,\"x\"y" + no_feed + "\n" + plain,                // a field open, even quotes
        std::string(4095, 'a') + ",\"x,y\n\",z\n" + plain,  // a comma before a group's end
    };
    std::mt19937 rng(13);
    const std::vector<std::string> pieces = {"abcdefgh", ",", "\n", "\r\n", "é", ",,"};
    const std::vector<std::string> quotes = {"\"", ",\"", "\",", "\"\""};
    for (int round = 0; round < 200; ++round) {
        std::string text;
        while (text.size() < 20000) {
            text +=
                rng() % 400 == 0 ? quotes[rng() % quotes.size()] : pieces[rng() % pieces.size()];
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        std::vector<std::size_t> cuts;
        for (int k = 0; k < 3; ++k) cuts.push_back(rng() % (text.size() + 1));
        std::sort(cuts.begin(), cuts.end());
        SCOPED_TRACE(visible(text.substr(0, 200)));
        const marked expected = marks_by_records(text);
        for (const simd_level level : levels_with_own_version(MARK_VERSIONS)) {
            SCOPED_TRACE(level_name(level));
            expect_same_marks(mark_in_pieces(text, {}, level), expected);
            expect_same_marks(mark_in_pieces(text, cuts, level), expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Short-text test (own versions: plain, AVX2)

constexpr std::initializer_list<simd_level> SHORT_TEXT_VERSIONS = {simd_level::plain,
                                                                   simd_level::avx2};

// Whether a short text holds a needle made ready once is what the needle search finds, for
// texts up to past 64 bytes and needles up to past 32, in either case or exact, ASCII or not;
// and the same for the texts of a round tested together, one after another in one text, the
// last of them ending where nothing more can be read.
TEST(ShortTextTest, AgreesWithTheNeedleSearch) {
    std::mt19937 rng(17);
    const std::vector<std::string> pieces = {"a", "B",  "x",  "X",  "@",       "`",    ",", "\"",
                                             "é", "東", "ab", "AB", "EXAMPLE", "exam", "\0"};
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    auto text_of = [&](int most) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, most)(rng);
        while (static_cast<int>(text.size()) < n) text += pieces[piece(rng)];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = text_of(round % 10 == 0 ? 40 : 6);
        // Needles are upper-cased keywords: their ASCII letters in upper case.
        for (char& c : bytes) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
        }
        const needle n = make_needle(bytes, round % 3 != 0);
        const short_needle ready = make_short_needle(n);
        std::vector<std::string> texts;
        std::vector<std::uint8_t> held;
        for (int t = 0; t < 10; ++t) {
            std::string text = text_of(80);
            if (!bytes.empty() && t % 3 == 0) {
                const std::size_t at = rng() % (text.size() + 1);
                std::string spelled = bytes;
                for (char& c : spelled) {
                    if (n.ascii_letters_either_case && c >= 'A' && c <= 'Z' && rng() % 2) c |= 0x20;
                }
                text.insert(at, spelled);
            }
            const bool expected =
                find_first_needle(text, std::span(&n, 1), simd_level::plain) < text.size() ||
                bytes.empty();
            // Straight from the text, with bytes after it that must not count, and from a copy.
            const std::string line = text + std::string(SHORT_TEXT_REACH, 'X') + bytes;
            const std::string_view in_line(line.data(), text.size());
            for (const simd_level level : levels_with_own_version(SHORT_TEXT_VERSIONS)) {
                ASSERT_EQ(short_text_holds(text, text.size(), ready, level), expected)
                    << visible(text) << " / " << visible(bytes) << " " << level_name(level);
                ASSERT_EQ(short_text_holds(in_line, line.size(), ready, level), expected)
                    << visible(text) << " / " << visible(bytes) << " " << level_name(level);
            }
            texts.push_back(text);
            held.push_back(expected ? 1 : 0);
        }
        std::string together;
        for (const std::string& text : texts) together += text;
        std::vector<std::string_view> views;
        for (std::size_t k = 0, at = 0; k < texts.size(); at += texts[k++].size())
            views.emplace_back(together.data() + at, texts[k].size());
        for (const simd_level level : levels_with_own_version(SHORT_TEXT_VERSIONS)) {
            std::vector<std::uint8_t> found(views.size(), 2);
            short_texts_hold(views, together.data() + together.size(), ready, level, found.data());
            ASSERT_EQ(found, held)
                << visible(together) << " / " << visible(bytes) << " " << level_name(level);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Field number

constexpr std::initializer_list<simd_level> FIELD_NUMBER_VERSIONS = {simd_level::plain,
                                                                     simd_level::avx2};

// Each case alone, where nothing past it can be read, and at the start of a longer text, which
// the vector version loads 64 bytes of at a time.
TEST(FieldNumber, CommasBeforeTheFirstQuoteUpToEnough) {
    struct Case {
        std::string text;
        std::size_t enough;
        std::size_t expected;
    };
    const std::string word = "12345678";
    const std::vector<Case> cases = {
        {"", 3, 0},
        {"a,b", 3, 1},
        {"a,b,c,d", 2, 2},  // counting stops at enough
        {"a,b,\"c", 5, HOLDS_QUOTE},
        {"a,b,\"c", 2, 2},  // enough commas before the quote
        {"\"", 1, HOLDS_QUOTE},
        {"a,b", 0, 0},
        {",,,,,,,,,,,,,,,,,,,,", 30, 20},  // whole words of commas
        {"12345678,12345678,1234567\"", 3, HOLDS_QUOTE},
        {"12345678,12345678,1234567\"", 2, 2},
        {"1234567,\"2345678", 1, 1},  // the quote in the word that reaches enough
        {"1234567\",2345678", 1, HOLDS_QUOTE},
        // Around 64 bytes: the last comma needed, or a quote, on either side of the edge.
        {std::string(63, 'x') + ",\"", 1, 1},
        {std::string(63, 'x') + "\",", 1, HOLDS_QUOTE},
        {std::string(62, ',') + "x,", 63, 63},
        {std::string(62, ',') + "x,", 64, 63},
        {std::string(64, ',') + "\",", 65, HOLDS_QUOTE},
        {std::string(64, ',') + ",\"", 65, 65},
        {std::string(130, ',') + "\"", 131, HOLDS_QUOTE},
        {std::string(130, ',') + "\"", 130, 130},
    };
    for (const simd_level level : levels_with_own_version(FIELD_NUMBER_VERSIONS)) {
        for (const Case& c : cases) {
            const std::string longer = c.text + ",\"" + std::string(100, ',');
            EXPECT_EQ(count_commas_before_quote(c.text, c.text.size(), c.enough, level), c.expected)
                << level_name(level) << ": " << visible(c.text) << " / " << c.enough;
            EXPECT_EQ(count_commas_before_quote(std::string_view(longer).substr(0, c.text.size()),
                                                longer.size(), c.enough, level),
                      c.expected)
                << level_name(level) << " (inside a longer text): " << visible(c.text) << " / "
                << c.enough;
        }
    }
}

// Random starts of lines, mostly commas and quotes, of every length up to a few blocks: the
// same count at every level, however much can be read past the text.
TEST(FieldNumber, SameCountAtEveryLevel) {
    std::mt19937 rng(11);
    const std::string_view alphabet = "a,,,,\"x\xE6";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 200)(rng);
        const int quote_odds = std::uniform_int_distribution<int>(0, 60)(rng);
        std::string text;
        for (std::size_t i = 0; i < size; ++i) {
            const char c = alphabet[pick(rng)];
            text +=
                c == '"' && std::uniform_int_distribution<int>(0, quote_odds)(rng) != 0 ? 'b' : c;
        }
        const std::size_t past = std::uniform_int_distribution<std::size_t>(0, 80)(rng);
        std::string longer = text;
        for (std::size_t i = 0; i < past; ++i) longer += alphabet[pick(rng)];
        const std::size_t enough = std::uniform_int_distribution<std::size_t>(0, 140)(rng);
        const std::size_t expected =
            count_commas_before_quote(text, text.size(), enough, simd_level::plain);
        for (const simd_level level : levels_with_own_version(FIELD_NUMBER_VERSIONS)) {
            ASSERT_EQ(count_commas_before_quote(std::string_view(longer).substr(0, size),
                                                longer.size(), enough, level),
                      expected)
                << level_name(level) << ": " << visible(text) << " / " << enough << ", " << past
                << " more";
        }
    }
}

}  // namespace
}  // namespace rowpeek
