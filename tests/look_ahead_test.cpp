// The look-ahead on small fixtures: how much of the buffered lines it passes over, and where
// it must stop (a record still open, a character whose upper case brings in a keyword's
// letters, a line that is not UTF-8, a later line of a record that holds the keyword). The
// header's own lines are the search pass's to pass over, and it is run on them here.
#include "look_ahead.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "kernel_levels.h"
#include "search.h"
#include "test_support.h"
#include "unicode_tables.h"
#include "utf8.h"

namespace rowpeek {
namespace {

using testing::level_name;
using testing::processor_levels;
using testing::visible;

struct Case {
    std::string lines;
    std::vector<std::string_view> keys_upper;
    std::size_t bytes;  // passed over
    std::uint64_t line_feeds;
    const char* why;
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

TEST(LookAhead, StopsWhereALineNeedsReading) {
    // Longer than the piece of a keyword the look-ahead looks for: ＳＴ and ｓＴ, 150 times.
    const std::string long_key = repeated("\xEF\xBC\xB3\xEF\xBC\xB4", 150);
    const std::string long_mixed = repeated("\xEF\xBD\x93\xEF\xBC\xB4", 150);
    const std::string long_ascii = repeated("ZANZIBAR", 60);
    // clang-format off
    const std::vector<Case> cases = {
        {"a,b\nc,d\n", {"ZZ"}, 8, 2, "nothing can match: every line goes"},
        {"a,b\nkey,zz\nc\n", {"ZZ"}, 4, 1, "the keyword in either case"},
        {"a,b\nc,\"open\nmore\n", {"ZZ"}, 4, 1, "a record still open at the end of the block"},
        {"a\n\"b\nc KEY\"\nd\n", {"KEY"}, 2, 1,
         "a multi-line record whose later line holds the keyword: read from its start"},
        {"x\n\xC5\xBFx\nS\n", {"S"}, 2, 1, "long s (upper case S) before the keyword"},
        {"x\n\xC4\xB1\nI\n", {"I"}, 2, 1, "dotless i (upper case I) before the keyword"},
        {"a\nb\n\xEF\xAC\x83\nFFI\n", {"FFI"}, 4, 2, "the ligature ffi (upper case FFI)"},
        {"\xC3\xA9\n\xE6\x97\xA5\n\xFF" "c\nd\n", {"ZZ"}, 7, 2,
         "a line that is not UTF-8 after lines that can be passed over"},
        {"a\nb\n\xE6\x97\nZZ\n", {"ZZ"}, 4, 2, "a truncated character stops before the keyword"},
        {"a\n\xE9\xB7\xB9\n", {"\xE9\xB7\xB9"}, 2, 1, "a keyword of kanji"},
        {"a\n\xF0\x90\x90\xA8\n", {"\xF0\x90\x90\x80"}, 2, 1,
         "a keyword beyond U+FFFF (Deseret), found from its lower case"},
        {"a\nx\nb\n", {"ZZ", "X"}, 2, 1, "either of two keywords (OR)"},
        {"\xE6\x9D\xB1\xE4\xBA\xAC\n\xE6\xB5\xB7\xE6\x9E\x97\n\xE6\x9D\xB1\xE6\xB5\xB7\xE6\x9E\x97\n",
         {"\xE6\x9D\xB1\xE6\xB5\xB7\xE6\x9E\x97"}, 14, 2,
         "kanji of the keyword apart (東京, 海林) pass, the whole keyword (東海林) stops"},
        {"\xEF\xBC\xB3\xEF\xBC\xA1\n\xEF\xBC\xB3\xEF\xBD\x94\n", {"\xEF\xBC\xB3\xEF\xBC\xB4"}, 7, 1,
         "full-width letters: ＳＡ passes, Ｓｔ (mixed case) stops"},
        {"\xEF\xBC\xA1\n\xEF\xBD\x93\xEF\xBC\xB4\n", {"\xEF\xBC\xB3\xEF\xBC\xB4"}, 4, 1,
         "a full-width keyword found from its lower case (ｓＴ)"},
        {"ST\nx\n", {"\xEF\xBC\xB3\xEF\xBC\xB4"}, 5, 2,
         "ASCII letters are not the full-width ones"},
        {"a\n\xC3\x89\n\xC3\xA9\xE6\x97\xA5\n", {"\xC3\x89\xE6\x97\xA5"}, 5, 2,
         "an accented letter and a kanji, found from the lower case (é日)"},
        {"key\n", {"KEY"}, 0, 0, "the first line may match"},
        {"a\nb\n" + long_mixed + "\n", {long_key}, 4, 2, "a long full-width keyword, mixed case"},
        {"a\n" + repeated("zanzibar", 60) + "\n", {long_ascii}, 2, 1,
         "a long ASCII keyword in lower case"},
    };
    // clang-format on
    for (const simd_level level : processor_levels()) {
        for (const Case& c : cases) {
            look_ahead ahead = make_look_ahead(c.keys_upper, level);
            ASSERT_TRUE(ahead.usable) << c.why;
            const passable_lines pass = lines_to_pass_over(ahead, c.lines, 0);
            EXPECT_EQ(pass.bytes, c.bytes)
                << c.why << ": " << visible(c.lines) << ", " << level_name(level);
            EXPECT_EQ(pass.line_feeds, c.line_feeds) << c.why << ", " << level_name(level);
        }
    }
}

// With a column chosen, a keyword found where the separators before it prove it in another
// field does not stop the look-ahead, quotes or not; in a later line of a record, where they
// prove nothing, it does.
TEST(LookAhead, KeywordsInOtherColumnsPassOver) {
    struct ColumnCase {
        std::string lines;
        std::uint64_t column;
        std::size_t bytes;
        const char* why;
        std::string_view key = "X";
    };
    const std::string last = "1" + repeated(",", 60) + "x\n";
    const std::string crowded = repeated("1,ab,x\n", 200);
    const std::string quoted = repeated("\"1\",\"ab\",\"x\"\n", 200);
    // clang-format off
    const std::vector<ColumnCase> cases = {
        {"1,ab,x@example\n2,cd,x@example\n", 1, 30, "in a later column only: every line goes"},
        {"x,ab\n2,cd\n", 1, 10, "in an earlier column only"},
        {"1,ab,x\n2,xy,x\n", 1, 7, "the second line holds it in the column too"},
        {"1,\"a,b\",x\n2,c\n", 2, 0, "a quoted comma before it, in the column"},
        {"1,\"a,b\",x\n2,c\n", 1, 14, "a quoted comma before it, in a later column"},
        {"\"1\",\"ab\",\"x\"\n\"2\",\"cd\",\"x\"\n", 1, 26, "every field quoted: every line goes"},
        {"\"1\",\"ab\",\"x\"\n\"2\",\"x\",\"y\"\n", 1, 13, "every field quoted: in the column"},
        {"\"1,x\",a\n", 1, 0, "a quoted first field is cut at its comma"},
        {"0,\"a,\"b\n", 2, 0, "a comma in quotes separates where the keyword's quote follows it",
         "\""},
        {"\"1\",\"x\nb\",\"c\"\n2,d\n", 2, 18, "a record of two lines, in an earlier column"},
        {"1,\"a\nb\",x,y\n2,c\n", 3, 0,
         "in a later line of a record: the record is read from its start"},
        {"\"1\",a\n2,x\n", 0, 10, "quotes earlier in the block leave the next line a record"},
        {"1,x,x\n", 2, 0, "in the column after another column"},
        {last, 50, 0, "the last field keeps the rest, commas and all"},
        {last, 49, last.size(), "the column before the last"},
        {"1,ab,x\n", 7, 7, "a column the line does not reach"},
        // Keywords this close together in another column make the look-ahead cut line by line.
        {crowded + "2,x,y\n" + crowded, 1, crowded.size(), "cut line by line: one in the column"},
        {crowded + "3,\"a\nb\",x\n" + crowded, 1, crowded.size(),
         "cut line by line: a record of two lines"},
        {crowded + "4,\"x\"\n", 1, crowded.size(), "cut line by line: in quotes in the column"},
        {crowded + "5,\"a,b\",x\n" + crowded, 1, 2 * crowded.size() + 10,
         "cut line by line: a quoted comma, and the keyword in the next column"},
        {quoted + "\"2\",\"x\",\"y\"\n" + quoted, 1, quoted.size(),
         "cut line by line, every field quoted: one in the column"},
    };
    // clang-format on
    for (const simd_level level : processor_levels()) {
        for (const ColumnCase& c : cases) {
            const std::vector<std::string_view> keys = {c.key};
            look_ahead ahead = make_look_ahead(keys, level, c.column);
            EXPECT_EQ(lines_to_pass_over(ahead, c.lines, 0).bytes, c.bytes)
                << c.why << ": " << visible(c.lines) << ", " << level_name(level);
        }
    }
}

// The needles that stand for `character` among the specials searched for.
std::vector<std::string> specials_holding(const look_ahead& ahead, std::string_view character) {
    std::vector<std::string> holding;
    for (const needle& n : ahead.specials) {
        if (n.bytes.find(character) != std::string::npos) holding.push_back(n.bytes);
    }
    return holding;
}

// A special that fills the file's first lines is looked for with what must stand beside it in
// a line that matches: the keyword's byte there, or one of the few characters that give that
// byte, on the side with fewer. ı stands on most lines of Turkish text, and only Zı or zı can
// help to make ZANZIBAR. Where some place has nothing beside it, or the special is rare, it is
// looked for alone.
TEST(LookAhead, CommonSpecialsAreLookedForWithTheByteBesideThem) {
    struct SpecialCase {
        std::string lines;
        std::string_view key;
        std::size_t bytes;                // passed over
        std::string character;            // a special of the key
        std::vector<std::string> sought;  // what stands for it
        const char* why;
    };
    const std::string dotless = "\xC4\xB1";
    const std::string turkish = repeated("k\xC4\xB1r\xC4\xB1k\n", 1000);  // kırık
    const std::string long_s = repeated(
        "\xC5\xBF"
        "a\n",
        1000);  // ſa
    // clang-format off
    const std::vector<SpecialCase> cases = {
        {turkish + "zanz\xC4\xB1" "bar\n", "ZANZIBAR", turkish.size(), dotless, {"Z" + dotless},
         "ı everywhere: Zı is looked for, in either case"},
        {turkish + "ZANZ\xC4\xB1" "BAR\n", "ZANZIBAR", turkish.size(), dotless, {"Z" + dotless},
         "Zı in upper case"},
        {long_s + "\xC5\xBFm\n", "SM", long_s.size(), "\xC5\xBF", {"\xC5\xBFM"},
         "ſ everywhere: ſM, its S where the key starts"},
        {turkish, "WILLIAMS", turkish.size(), dotless,
         {"W" + dotless, dotless + "A", dotless + "\xE1\xBA\x9A"},
         "the second I of WILLIAMS: A or ẚ after it (L, ﬂ or ﬄ before it are more)"},
        {turkish + "l\xC4\xB1\xE1\xBA\x9A\n", "LIA", turkish.size(), dotless,
         {dotless + "A", dotless + "\xE1\xBA\x9A"}, "lıẚ: the ẚ after ı gives the A of LIA"},
        {turkish, "I", 0, dotless, {dotless}, "ı makes the whole key: nothing stands beside it"},
        {"a\n" + dotless + "\n", "ZANZIBAR", 2, dotless, {dotless}, "a rare ı is looked for alone"},
    };
    // clang-format on
    for (const simd_level level : processor_levels()) {
        for (const SpecialCase& c : cases) {
            const std::vector<std::string_view> keys = {c.key};
            look_ahead ahead = make_look_ahead(keys, level);
            EXPECT_EQ(lines_to_pass_over(ahead, c.lines, 0).bytes, c.bytes)
                << c.why << ", " << level_name(level);
            EXPECT_EQ(specials_holding(ahead, c.character), c.sought)
                << c.why << ", " << level_name(level);
        }
    }
}

// A special that turns common only past the first lines, as in a file whose Turkish part comes
// late, is replaced there in the same way: once it has stopped the search eight times within
// 64 KiB, the search looks for Zı and passes over the lines with ı alone. Where it stays rare,
// it is still looked for alone.
TEST(LookAhead, SpecialsThatTurnCommonLaterAreLookedForWithTheByteBesideThem) {
    struct LateCase {
        std::string lines;
        std::uint64_t column;
        std::size_t stops;                // lines the search hands to the full treatment
        std::vector<std::string> sought;  // what stands for ı at the end
        const char* why;
    };
    const std::string dotless = "\xC4\xB1";
    const std::string kerek = "k\xC3\xA9r\xC3\xA9k\n";       // kérék: not ASCII, nothing special
    const std::string first_lines = repeated(kerek, 12000);  // 84 KiB
    const std::string kirik = "k" + dotless + "r" + dotless + "k\n";
    const std::string sparse = repeated(repeated(kerek, 2500) + kirik, 8);
    const std::string zanzibar = "zanz" + dotless + "bar\n";
    // clang-format off
    const std::vector<LateCase> cases = {
        {first_lines + repeated(kirik, 1000) + zanzibar, ANY_COLUMN, 9, {"Z" + dotless},
         "any column: eight lines with ı, then Zı"},
        {first_lines + repeated("1," + kirik, 1000) + zanzibar, 0, 2, {"Z" + dotless},
         "ı in another column: the eighth stops the search, then Zı"},
        {first_lines + sparse + zanzibar, ANY_COLUMN, 9, {dotless},
         "one ı in 17 KiB: looked for alone"},
    };
    // clang-format on
    const std::vector<std::string_view> keys = {"ZANZIBAR"};
    for (const simd_level level : processor_levels()) {
        for (const LateCase& c : cases) {
            look_ahead ahead = make_look_ahead(keys, level, c.column);
            // As the search pass goes: past what can be passed over, then one line in full.
            std::size_t stops = 0;
            std::size_t pos = 0;
            for (;;) {
                pos += lines_to_pass_over(ahead, std::string_view(c.lines).substr(pos), pos).bytes;
                if (pos == c.lines.size()) break;
                ++stops;
                pos = c.lines.find('\n', pos) + 1;
            }
            EXPECT_EQ(stops, c.stops) << c.why << ", " << level_name(level);
            EXPECT_EQ(specials_holding(ahead, dotless), c.sought)
                << c.why << ", " << level_name(level);
        }
    }
}

TEST(LookAhead, UnusableWithoutAKeyword) {
    EXPECT_FALSE(make_look_ahead({}, simd_level::plain).usable);
    const std::vector<std::string_view> empty = {""};
    EXPECT_FALSE(make_look_ahead(empty, simd_level::plain).usable);
    const std::vector<std::string_view> second_empty = {"A", ""};
    EXPECT_FALSE(make_look_ahead(second_empty, simd_level::plain).usable);
}

// ---------------------------------------------------------------------------------------------
// What the set-up makes of a keyword, against a straightforward way to the same needles: every
// source of a character found by going through the whole table, run by run.

struct plain_set_up {
    bool usable = true;
    std::vector<needle> needles;
    std::vector<std::string> specials;
};

struct mapping {
    char32_t cp;
    std::string_view upper;
};

std::vector<mapping> every_mapping() {
    std::vector<mapping> all;
    for (char32_t cp = 0x80; cp <= unicode::max_mapped_code_point; ++cp) {
        if (!unicode::upper_mapping(cp).empty()) all.push_back({cp, unicode::upper_mapping(cp)});
    }
    return all;
}

std::string utf8_of(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// The character itself, then every character whose upper case contains it.
std::vector<std::string> plain_sources(const std::vector<mapping>& all, std::string_view c) {
    std::vector<std::string> sources{std::string(c)};
    for (const mapping& m : all) {
        if (m.upper.find(c) != std::string_view::npos) sources.push_back(utf8_of(m.cp));
    }
    return sources;
}

bool plain_folds(const std::vector<mapping>& all, std::string_view c, std::string& alternatives) {
    std::vector<std::string> sources = plain_sources(all, c);
    if (c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z')
        sources.emplace_back(1, static_cast<char>(c[0] | 0x20));
    alternatives.assign(c);
    for (const std::string& source : sources) {
        if (source == c) continue;
        if (source.size() != c.size() || to_upper(source) != c) return false;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (source[i] == c[i] || source[i] == alternatives[i]) continue;
            if (alternatives[i] != c[i]) return false;
            alternatives[i] = source[i];
        }
    }
    return true;
}

void plain_add(const std::vector<mapping>& all, plain_set_up& set_up, std::string_view key) {
    std::vector<std::string_view> characters;
    for (std::size_t i = 0; i < key.size();) {
        const std::size_t length = utf8_length(static_cast<unsigned char>(key[i]));
        characters.push_back(key.substr(i, length));
        i += length;
    }
    if (characters.size() == key.size()) {
        // The longest run of bytes that come from themselves alone, when four bytes or more
        // or the whole keyword, stands for it.
        std::string best, run;
        for (const std::string_view c : characters) {
            run = plain_sources(all, c).size() == 1 ? run + std::string(c) : "";
            if (run.size() > best.size()) best = run;
        }
        if (best.size() >= 4 || best.size() == key.size()) {
            set_up.needles.push_back({best, true, {}});
            return;
        }
        set_up.needles.push_back({std::string(key), true, {}});
        // A character counts when its upper case, set at some offset against the keyword,
        // shares a byte with it and agrees wherever the two overlap.
        const auto length = static_cast<std::ptrdiff_t>(key.size());
        for (const mapping& m : all) {
            const auto size = static_cast<std::ptrdiff_t>(m.upper.size());
            for (std::ptrdiff_t at = 1 - size; at < length; ++at) {
                bool agrees = true;
                for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, -at);
                     j < size && at + j < length; ++j) {
                    agrees = agrees && m.upper[j] == key[at + j];
                }
                if (agrees) {
                    set_up.specials.push_back(utf8_of(m.cp));
                    break;
                }
            }
        }
        return;
    }
    needle best, run;
    std::string alternatives;
    for (const std::string_view c : characters) {
        if (!plain_folds(all, c, alternatives)) {
            run = {};
            continue;
        }
        run.bytes += c;
        run.alternatives += alternatives;
        if (run.bytes.size() > best.bytes.size()) best = run;
    }
    if (best.bytes.size() >= 3) {
        if (best.alternatives == best.bytes) best.alternatives.clear();
        set_up.needles.push_back(best);
        return;
    }
    std::vector<std::string> fewest;
    for (const std::string_view c : characters) {
        if (static_cast<unsigned char>(c[0]) < 0x80) continue;
        std::vector<std::string> sources = plain_sources(all, c);
        if (fewest.empty() || sources.size() < fewest.size()) fewest = sources;
    }
    if (fewest.size() > 8) set_up.usable = false;
    for (const std::string& source : fewest) set_up.needles.push_back({source, false, {}});
}

TEST(LookAhead, SetUpGivesTheNeedlesOfAStraightforwardOne) {
    const std::vector<mapping> all = every_mapping();
    // Each keyword as typed; both are upper-cased as the dialogue does.
    // clang-format off
    const std::vector<std::vector<std::string>> keywords = {
        {"key"},
        {"yoshida"},                                  // ſ, ı and ẚ, not ß, ẙ, ẖ or ﬁ
        {"sh"},                                       // ß ends where the key starts
        {"ffi"},                                      // ﬃ holds the key, ﬀ and ﬁ overlap it
        {"zzqxj"},                                    // ǰ brings in J, nothing Z, Q or X
        {"mercedes"},                                 // a run of seven, S apart
        {"zqxj"},                                     // a run of three: not enough
        {"xylophone-quartz-0123"},                    // the run at its end
        {"stra\xC3\x9F" "e"},                         // straße: ß, ſ and ﬆ bring in S
        {"\xEF\xAC\x83"},                             // ﬃ: ASCII once upper-cased
        {"\xC5\xBF"},                                 // ſ
        {"\xE6\x9D\xB1\xE6\xB5\xB7\xE6\x9E\x97"},     // 東海林
        {"\xEF\xBD\x93\xEF\xBD\x8D\xEF\xBD\x89"},     // ｓｍｉ: full-width, both cases
        {"\xEF\xBD\x81\xEF\xBC\x91\xEF\xBD\x82"},     // ａ１ｂ: a full-width digit between
        {"\xCE\xB9"},                                 // ι: Ι has too many sources
        {"\xCE\x90"},                                 // ΐ: Ι and two combining marks
        {"\xC3\xA9"},                                 // é: one accented letter
        {"\xC3\xA9\xC3\xA9x"},                        // ééx: a run with alternatives
        {"\xC7\x86\xC7\x86\xC7\x86"},                 // ǆǆǆ: three forms, no run
        {"m\xC3\xBCller stra\xC3\x9F" "e"},           // müller straße
        {"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC"},         // é日本
        {"\xC3\x9F\xE6\x97\xA5"},                     // ß日
        {"\xC5\x89"},                                 // ŉ: ʼN
        {"\xF0\x90\x90\xA8\xF0\x90\x90\xA9"},         // Deseret, beyond U+FFFF
        {"\xE6\x9D\xB1\xE6\xB5\xB7\xE6\x9E\x97", "key"},
        {"\xC3\xA9", "\xCE\xB9"},
    };
    // clang-format on
    for (const std::vector<std::string>& typed : keywords) {
        std::vector<std::string> upper;
        for (const std::string& k : typed) upper.push_back(to_upper(k));
        const std::vector<std::string_view> keys(upper.begin(), upper.end());
        plain_set_up expected;
        for (const std::string_view key : keys) plain_add(all, expected, key);
        const look_ahead ahead = make_look_ahead(keys, simd_level::plain);
        SCOPED_TRACE(visible(upper[0]));
        EXPECT_EQ(ahead.usable, expected.usable && expected.needles.size() <= 8);
        if (!expected.usable) continue;
        ASSERT_EQ(ahead.needles.size(), expected.needles.size());
        for (std::size_t k = 0; k < expected.needles.size(); ++k) {
            const needle& n = ahead.needles[k];
            EXPECT_EQ(visible(n.bytes), visible(expected.needles[k].bytes)) << k;
            EXPECT_EQ(n.ascii_letters_either_case, expected.needles[k].ascii_letters_either_case);
            EXPECT_EQ(visible(n.alternatives), visible(expected.needles[k].alternatives)) << k;
        }
        std::vector<std::string> specials;
        for (const needle& n : ahead.specials) specials.push_back(n.bytes);
        EXPECT_EQ(specials, expected.specials);
    }
}

// The set-up looks each character of a keyword up instead of going through the table for it,
// and keeps the longest run by its offsets: a keyword of a megabyte takes milliseconds. Had it
// gone through the table per character, each would take about a minute.
TEST(LookAhead, SetUpOfAMegabyteKeywordIsQuick) {
    struct Long {
        std::string key_upper;
        bool usable;
        const char* why;
    };
    const std::vector<Long> keys = {
        {repeated("\xE6\xBC\xA2", 350000), true, "kanji: one run"},
        {repeated("\xC3\x89", 500000), true, "É: one run, with alternatives"},
        {repeated("\xCE\x99", 500000), false, "Ι: no run, too many sources"},
        {repeated("\xC3\x89\xCE\x99", 250000), true, "ÉΙ: runs of one character"},
    };
    for (const Long& k : keys) {
        const std::vector<std::string_view> one = {k.key_upper};
        const auto start = std::chrono::steady_clock::now();
        const look_ahead ahead = make_look_ahead(one, simd_level::plain);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took.count(), 10.0) << k.why;
        EXPECT_EQ(ahead.usable, k.usable) << k.why;
    }
}

// A long keyword's needle is a piece of it: comparing the whole keyword wherever its rarest
// bytes fit would cost the text times the keyword, here about 10^12 byte comparisons for the
// line of "abab..." against "ABAB...AA...ABAB". The piece still lets the line through that
// holds the keyword.
TEST(LookAhead, LongKeywordCostsNoMoreThanAPieceOfItPerOffset) {
    const std::size_t half = 1 << 20;
    std::string key;
    for (std::size_t i = 0; i < half; ++i) key += "AB";
    key[half + 1] = 'A';
    std::string lines = "x\n";
    for (std::size_t i = 0; i < 2 * half; ++i) lines += "ab";
    lines += "\nc\n";
    std::string lowered = key;
    for (char& c : lowered) c = static_cast<char>(c | 0x20);
    const std::string holding = "x\n" + lowered + "\n";
    const std::vector<std::string_view> keys = {key};
    for (const simd_level level : processor_levels()) {
        look_ahead ahead = make_look_ahead(keys, level);
        const auto start = std::chrono::steady_clock::now();
        const passable_lines pass = lines_to_pass_over(ahead, lines, 0);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took.count(), 10.0) << level_name(level);
        // The piece occurs in the line of "abab...", which the full test then reads.
        EXPECT_EQ(pass.bytes, 2u) << level_name(level);
        look_ahead fresh = make_look_ahead(keys, level);
        EXPECT_EQ(lines_to_pass_over(fresh, holding, 0).bytes, 2u) << level_name(level);
    }
}

// What one call found is remembered for the offsets after it: once the flagged line has been
// read, the next call goes on from there.
TEST(LookAhead, GoesOnAfterTheLineItStoppedAt) {
    const std::string lines = "a\nKEY\nb\nc\nkey\n";
    const std::vector<std::string_view> keys = {"KEY"};
    for (const simd_level level : processor_levels()) {
        look_ahead ahead = make_look_ahead(keys, level);
        EXPECT_EQ(lines_to_pass_over(ahead, lines, 0).bytes, 2u);
        EXPECT_EQ(lines_to_pass_over(ahead, std::string_view(lines).substr(2), 2).bytes, 0u);
        const passable_lines after =
            lines_to_pass_over(ahead, std::string_view(lines).substr(6), 6);
        EXPECT_EQ(after.bytes, 4u) << level_name(level);
        EXPECT_EQ(after.line_feeds, 2u);
    }
}

// ---------------------------------------------------------------------------------------------
// The header's own lines, through the search pass

std::string pass_screen(const std::string& path, bool look_ahead_on) {
    run_state run;
    run.filename = path;
    EXPECT_EQ(header_pass(run, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::none);
    run.input_title_no = 1;
    run.keyw1 = run.keyw1_upper = "KEY";
    console io;
    io.in.fd = ::memfd_create("answers", 0);
    io.out.fd = ::memfd_create("screen", 0);
    EXPECT_EQ(::write(io.in.fd, "r\n", 2), 2);
    ::lseek(io.in.fd, 0, SEEK_SET);
    pass_tuning tuning;
    tuning.look_ahead = look_ahead_on;
    tuning.level = detect_simd_level();
    EXPECT_EQ(search_pass(run, io, tuning).end, pass_end::finished);
    flush(io.out);
    std::string screen(1 << 16, '\0');
    const ssize_t n = ::pread(io.out.fd, screen.data(), screen.size(), 0);
    screen.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(io.in.fd);
    ::close(io.out.fd);
    return screen;
}

// A header over three lines that hold the keyword and an odd number of quotes each: the pass
// must neither show it nor take its lines for the start of a record.
TEST(LookAhead, HeaderLinesArePassedOverByTheSearchPass) {
    testing::TempDir dir;
    const std::string path = dir.write("header.csv",
                                       "id,\"KEY\n"
                                       "KEY\n"
                                       "text\"\n"
                                       "1,no\n"
                                       "2,a key\n"
                                       "3,\"x\n"
                                       "KEY\"\n");
    const std::string with = pass_screen(path, true);
    EXPECT_EQ(with, pass_screen(path, false));
    EXPECT_NE(with.find("0 id : 2\n"), std::string::npos) << with;
    EXPECT_NE(with.find("0 id : 3\n"), std::string::npos) << with;
    EXPECT_EQ(with.find("0 id : 1\n"), std::string::npos) << with;
    EXPECT_EQ(with.find("0 id : id"), std::string::npos) << with;
}

}  // namespace
}  // namespace rowpeek
