/*
 * Checks the uppercase mappings and white-space property against expectations written out here, so
 * the tables are never compared with themselves. Mappings come back as UTF-8 bytes, with an empty
 * result meaning the code point stays unchanged. A separate strict decoder turns those bytes into
 * code points, which the tests count, check for shape or print as U+XXXX text. Two kinds of test
 * complement each other: walks over whole ranges catch stray or missing entries, while the named
 * cases say why a particular character matters.
 */
#include "unicode_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rowpeek::unicode {
namespace {

// Inclusive, so loops up to it use <=; the counter then stops at 0x110000, which char32_t holds
// without wrapping.
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_surrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Strict UTF-8 decoding, independent of the table code: rejects overlong forms,
// surrogates, values past U+10FFFF and truncated sequences.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    // Each pass consumes one whole sequence, so i is on a lead byte at the top of the loop. For C3
    // 9F, extra is 1, the lead gives 0xC3 & 0x1F = 3, and (3 << 6) | 0x1F is 0xDF.
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // Continuation bytes that follow the lead byte, and the smallest value that needs them.
        const std::size_t extra = lead < 0x80             ? 0
                                  : (lead & 0xE0) == 0xC0 ? 1
                                  : (lead & 0xF0) == 0xE0 ? 2
                                  : (lead & 0xF8) == 0xF0 ? 3
                                                          : 4;
        // Reached by a continuation byte with no lead (0x80 to 0xBF) and by 0xF8 and above.
        // Returning here also keeps extra within the bounds of kMinimum and the shift below.
        if (extra == 4) return std::nullopt;
        constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes.
        char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
        // The subtraction cannot wrap because i < bytes.size(), and the check must precede the
        // loop, which reads up to bytes[i + extra].
        if (bytes.size() - i - 1 < extra) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80. The upper limit is
        // still needed with four bytes, since F4 90 80 80 gives 0x110000.
        if (cp < kMinimum[extra] || cp > kLastCodePoint || is_surrogate(cp)) return std::nullopt;
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// Pads to at least four digits: 0x41 gives U+0041, 0x10428 gives U+10428. The buffer also holds
// the eight digits of 0xFFFFFFFF, which a test below passes in.
std::string hex(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

// "U+0053 U+0053" for readable failures; "(empty)" for no mapping, "(bad UTF-8)" if broken.
std::string describe(std::string_view bytes) {
    if (bytes.empty()) return "(empty)";
    const auto decoded = decode_utf8(bytes);
    if (!decoded) return "(bad UTF-8)";
    std::string out;
    for (const char32_t cp : *decoded) {
        if (!out.empty()) out += ' ';
        out += hex(cp);
    }
    return out;
}

// Formats expected values exactly as the UTF-8 overload formats actual ones, including "(empty)",
// so the two strings can be compared directly.
std::string describe(const std::u32string& cps) {
    std::string out;
    for (const char32_t cp : cps) {
        if (!out.empty()) out += ' ';
        out += hex(cp);
    }
    return out.empty() ? "(empty)" : out;
}

// Walks every code point once and checks each mapping's shape, so a broken table shows up
// as a list of offenders rather than a bare count.
TEST(UpperMapping, EveryCodePointHasAWellFormedMappingAndTheCountsHold) {
    std::size_t mapped = 0;
    std::size_t multi = 0;
    char32_t highest = 0;
    std::vector<std::string> problems;
    const auto problem = [&](char32_t cp, const std::string& what) {
        // Keeps the first 20 problems, so a badly damaged table does not flood the output.
        if (problems.size() < 20) problems.push_back(hex(cp) + ": " + what);
    };

    for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
        if (is_surrogate(cp)) continue;
        const std::string_view upper = upper_mapping(cp);
        if (upper.empty()) continue;
        ++mapped;
        // The walk ascends, so the last assignment leaves the highest mapped code point.
        highest = cp;
        const auto decoded = decode_utf8(upper);
        if (!decoded) {
            problem(cp, "mapping is not valid UTF-8");
            // A mapping that cannot be decoded still counts as mapped, but is left out of multi
            // and the shape checks.
            continue;
        }
        if (decoded->size() > 3) problem(cp, "maps to more than three code points");
        if (decoded->size() > 1) ++multi;
        // An unchanged character has one representation, the empty result; a self-mapping would
        // also inflate the mapped count.
        if (*decoded == std::u32string(1, cp)) problem(cp, "maps to itself instead of nothing");
        // Uppercase text must already be uppercase: mapping again changes nothing.
        for (const char32_t out : *decoded) {
            if (!upper_mapping(out).empty()) problem(cp, "result " + hex(out) + " maps again");
        }
    }

    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // These constants must change together with the table: adding one single-letter mapping raises
    // mapped_code_points but not multi_code_point_mappings.
    EXPECT_EQ(mapped, mapped_code_points);
    EXPECT_EQ(multi, multi_code_point_mappings);
    EXPECT_EQ(highest, max_mapped_code_point);
}

TEST(UpperMapping, Examples) {
    struct Case {
        char32_t cp;
        std::u32string upper;
        const char* why;
    };
    const Case cases[] = {
        {U'a', U"A", "ASCII is in the table too"},
        {U'z', U"Z", "ASCII is in the table too"},
        {0x00DF, U"SS", "sharp s grows to two letters"},
        {0x0149, U"\u02BCN", "n preceded by apostrophe splits"},
        {0xFB03, U"FFI", "ligature ffi splits into three"},
        {0x0390, U"\u0399\u0308\u0301", "Greek iota with dialytika and tonos"},
        {0x1F80, U"\u1F08\u0399", "full mapping wins over the simple U+1F88"},
        {0x00E9, U"\u00C9", "Latin-1 letter"},
        {0x00FF, U"\u0178", "y diaeresis leaves Latin-1"},
        {0xFF41, U"\uFF21", "full-width a"},
        {0x24D0, U"\u24B6", "circled a"},
        {0x0131, U"I", "dotless i"},
        {0x017F, U"S", "long s"},
        {0x01C5, U"\u01C4", "titlecase digraph DZ with caron"},
        {0x03C2, U"\u03A3", "final sigma, with no context rule applied"},
        {0x0345, U"\u0399", "combining ypogegrammeni"},
        {0x10428, U"\U00010400", "Deseret, past the BMP"},
        {0x1E943, U"\U0001E921", "Adlam, the highest mapping"},
    };
    for (const Case& c : cases) {
        // Comparing descriptions makes a failure print code points instead of raw bytes.
        EXPECT_EQ(describe(upper_mapping(c.cp)), describe(c.upper)) << hex(c.cp) << ": " << c.why;
    }
}

TEST(UpperMapping, CharactersThatStayAsTheyAre) {
    struct Case {
        char32_t cp;
        const char* why;
    };
    const Case cases[] = {
        {U'A', "already uppercase"},
        {U'0', "digit"},
        {U'9', "digit"},
        {0xFF10, "full-width digit"},
        {0x0130, "capital I with dot above: listed in special casing, but maps to itself"},
        {0x0307, "combining dot above: only Lithuanian drops it"},
        {0x3042, "hiragana"},
        {0x30A2, "katakana"},
        {0x6F22, "kanji"},
        {0xFF71, "half-width katakana"},
        {0x2C5F, "Glagolitic letter that arrived, with its capital, after 13.0"},
        {0xA7C1, "Latin letter that arrived, with its capital, after 13.0"},
        {0x10597, "Vithkuqi small letter arrived after 13.0"},
        {0x019B, "lambda with stroke gained its capital after 13.0"},
        {0x0264, "rams horn gained its capital after 13.0"},
        {0x1E944, "just past the highest mapping"},
        {kLastCodePoint, "last code point"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(upper_mapping(c.cp)), "(empty)") << hex(c.cp) << ": " << c.why;
    }
}

TEST(UpperMapping, AsciiMapsOnlyLowercaseLetters) {
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        // For 'b', 0x62 - 0x61 + 0x41 is 0x42, 'B'; everything outside a to z expects the empty
        // result.
        const std::string expected =
            cp >= U'a' && cp <= U'z' ? std::string(1, static_cast<char>(cp - U'a' + U'A')) : "";
        EXPECT_EQ(upper_mapping(cp), expected) << hex(cp);
    }
}

// Values that are not code points must be answered safely, not read out of the table.
TEST(UnicodeTables, ValuesThatAreNotCodePointsHaveNoProperties) {
    // Starts at the first value past the last code point and ends at the largest 32-bit value; the
    // loop adds all 2048 surrogates.
    std::vector<char32_t> values = {0x110000, 0x1FFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) values.push_back(cp);
    for (const char32_t cp : values) {
        EXPECT_TRUE(upper_mapping(cp).empty()) << hex(cp);
        EXPECT_FALSE(is_white_space(cp)) << hex(cp);
    }
}

TEST(WhiteSpace, ExactlyTheUnicode13Set) {
    const std::vector<char32_t> expected = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    // Guards the list itself against a dropped or added entry, and stops the test before the walk
    // if it is wrong.
    ASSERT_EQ(expected.size(), 25u);

    std::vector<char32_t> found;
    for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
        if (is_white_space(cp)) found.push_back(cp);
    }
    // Vector equality depends on order, so the expected list must stay ascending like the walk.
    EXPECT_EQ(found, expected);
}

TEST(WhiteSpace, LookAlikesThatAreNot) {
    struct Case {
        char32_t cp;
        const char* why;
    };
    const Case cases[] = {
        {0x200B, "zero width space is a format character"},
        {0xFEFF, "byte order mark / zero width no-break space"},
        {0x180E, "Mongolian vowel separator stopped being a space in 6.3"},
        {0x001F, "unit separator, a space to some libraries but not here"},
        {0x0000, "NUL"},
    };
    // The exact-set test covers these too; here a failure also gives the reason.
    for (const Case& c : cases) EXPECT_FALSE(is_white_space(c.cp)) << hex(c.cp) << ": " << c.why;
}

}  // namespace
}  // namespace rowpeek::unicode
