// The encoding guess for files that are not UTF-8, and the pieces of the conversion command.
#include "encoding_guess.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support.h"

namespace rowpeek {
namespace {

// The encodings by their short names; spelt out rather than brought in with `using enum`,
// which the older compilers the program builds with do not know.
constexpr text_encoding unknown = text_encoding::unknown;
constexpr text_encoding utf16_le = text_encoding::utf16_le;
constexpr text_encoding utf16_be = text_encoding::utf16_be;
constexpr text_encoding cp932 = text_encoding::cp932;
constexpr text_encoding euc_jp = text_encoding::euc_jp;
constexpr text_encoding latin1 = text_encoding::latin1;
constexpr text_encoding cp1252 = text_encoding::cp1252;

using testing::visible;

// The samples begin at the line that is not UTF-8, as the report reads them. Where a hex
// escape is followed by a letter or digit the literal is split, so that the escape ends.
TEST(EncodingGuess, TellsTheEncodingFromTheBytes) {
    struct guess_case {
        const char* what;
        std::string_view sample;
        bool at_file_start;
        text_encoding expected;
    };
    const guess_case cases[] = {
        {"UTF-16 LE by its mark",
         "\xFF\xFEi\x00"
         "d\x00,\x00",
         true, utf16_le},
        {"UTF-16 BE by its mark",
         "\xFE\xFF\x00i\x00"
         "d\x00,",
         true, utf16_be},
        {"FF FE later in the file is no mark", "1,\xFF\xFE\n", false, unknown},
        // C:\Users\データ~1 and ①, then 表示 (95 5C: a trail byte that is a backslash) and ｶﾅ.
        {"CP932 with \\, ~ and \xE2\x91\xA0",
         "1,C:\\Users\\\x83"
         "f\x81[\x83^~1,\x87@\n2,\x95\\\x8E\xA6,\xB6\xC5\n",
         false, cp932},
        {"CP932 katakana only: every byte alone, but lead bytes 81 and 83",
         "1,\x83"
         "f\x81[\x83^\n",
         false, cp932},
        {"CP932 half-width katakana only", "1,\xB6\xC0\xB6\xC5\n", false, cp932},
        // 87 40 pairs a lead byte with an ASCII trail byte, so every byte stands alone.
        {"CP932 circled number alone", "2,\x87@~\n", false, cp932},
        {"CP932 cut after a lead byte",
         "1,\x83"
         "f\x83",
         false, cp932},
        {"EUC-JP with half-width katakana after 8E",
         "1,\xC5\xEC\xB5\xFE\xC5\xD4,\x8E\xB6\x8E\xC5\n2,\xA5\xC6\xA5\xB9\xA5\xC8\n", false,
         euc_jp},
        {"EUC-JP kanji only", "1,\xC5\xEC\xB5\xFE\xC5\xD4\n", false, euc_jp},
        // 8F opens a three-byte character of the supplementary kanji set, then hiragana.
        {"EUC-JP with a three-byte kanji", "1,\x8F\xB0\xA1\xA4\xA2\n", false, euc_jp},
        {"EUC-JP hiragana, cut in the middle of a pair", "1,\xA4\xA2\xA4", false, euc_jp},
        {"Latin-1 \xC2\xAE and \xC3\x9F: lone bytes in A1-DF are no katakana",
         "1,Caf\xE9 \xAE\n2,Stra\xDF"
         "e\n",
         false, latin1},
        {"one lone byte in A1-DF", "1,\xB1\n", false, latin1},
        {"Latin-1 that also reads as CP932 pairs",
         "cr\xE8me br\xFBl\xE9"
         "e\n",
         false, latin1},
        {"Latin-1 with two letters side by side",
         "\xC4\xD6 Stra\xDF"
         "e M\xFCller caf\xE9\n",
         false, latin1},
        {"CP1252 quotes and dash",
         "1,It\x92s \x93"
         "fine\x94 \x96 ok\n",
         false, cp1252},
        // The bad line alone looks like Latin-1; the lines after it are plainly CP932.
        {"a lone katakana byte, then kanji and hiragana",
         "1,\xB1\n2,\x8A\xBF\x8E\x9A\x82\xC6\x82\xA9\x82\xC8\n", false, cp932},
        {"GB18030: neither grammar fits",
         "1,Stra\x81"
         "0\x89"
         "8e\n",
         false, unknown},
        {"bytes that fit nothing", "1,\x81\xFF\x90\n", false, unknown},
    };
    for (const guess_case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + visible(c.sample));
        EXPECT_EQ(guess_encoding(c.sample, c.at_file_start), c.expected);
    }
}

TEST(EncodingGuess, NamesEveryEncodingForIconvAndForPeople) {
    EXPECT_EQ(iconv_name(cp932), "CP932");  // never SHIFT_JIS, which changes \ and ~
    EXPECT_EQ(iconv_name(euc_jp), "EUC-JP");
    EXPECT_EQ(iconv_name(utf16_le), "UTF-16");
    EXPECT_EQ(iconv_name(utf16_be), "UTF-16");
    EXPECT_EQ(iconv_name(latin1), "ISO-8859-1");
    EXPECT_EQ(iconv_name(cp1252), "CP1252");
    EXPECT_EQ(iconv_name(unknown), "");
    for (const text_encoding e : {utf16_le, utf16_be, cp932, euc_jp, latin1, cp1252}) {
        EXPECT_FALSE(encoding_description(e).empty());
    }
}

TEST(ConversionCommand, QuotesForTheShell) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"data.csv", "data.csv"},
        {"dir/sub-1/a_b+c,d:e@f%g=h.csv", "dir/sub-1/a_b+c,d:e@f%g=h.csv"},
        {"my data.csv", "'my data.csv'"},
        {"顧客.csv", "'顧客.csv'"},
        {"it's.csv", "'it'\\''s.csv'"},
        {"$HOME`x`\"*?.csv", "'$HOME`x`\"*?.csv'"},
        {"~/a.csv", "'~/a.csv'"},
        {"a\nb.csv", "'a\nb.csv'"},
        {"", "''"},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(shell_quote(text), quoted) << visible(text);
    }
}

TEST(ConversionCommand, OffersNamesBesideTheFileThatStillHoldCsv) {
    EXPECT_EQ(converted_path("x.csv", 1), "x.utf8.csv");
    EXPECT_EQ(converted_path("dir/x.csv", 2), "dir/x.utf8-2.csv");
    EXPECT_EQ(converted_path("report.csv.old", 1), "report.csv.old.utf8.csv");
    EXPECT_EQ(converted_path("DATA.CSV.csv", 12), "DATA.CSV.utf8-12.csv");
}

TEST(ConversionCommand, IsOneLineForAPosixShell) {
    EXPECT_EQ(conversion_command("CP932", "my data.csv", "my data.utf8.csv"),
              "iconv -f CP932 -t UTF-8 'my data.csv' > 'my data.utf8.csv'");
    // A path that begins with a hyphen is no option.
    EXPECT_EQ(conversion_command("EUC-JP", "-x.csv", "-x.utf8.csv"),
              "iconv -f EUC-JP -t UTF-8 -- -x.csv > -x.utf8.csv");
}

}  // namespace
}  // namespace rowpeek
