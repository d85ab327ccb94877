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

// Lines of Chinese, Korean and Russian, as iconv writes them.
constexpr std::string_view CHINESE_GB18030 =
    "1,\xD5\xC5\xCE\xB0,\xB1\xB1\xBE\xA9\xCA\xD0\xB3\xAF\xD1\xF4\xC7\xF8\xBD\xA8\xB9\xFA\xC2\xB7"
    "88\xBA\xC5\n";
constexpr std::string_view CHINESE_BIG5 =
    "1,\xA4\xFD\xA4p\xA9\xFA,\xA5x\xA5_\xA5\xAB\xABH\xB8q\xB0\xCF\xA5\xAB\xA9\xB2\xB8\xF4"
    "1\xB8\xB9\n";
constexpr std::string_view KOREAN_EUC_KR =
    "1,\xB1\xE8\xB9\xCE\xC1\xD8,\xBC\xAD\xBF\xEF\xC6\xAF\xBA\xB0\xBD\xC3 \xB0\xAD\xB3\xB2\xB1\xB8 "
    "\xC5\xD7\xC7\xEC\xB6\xF5\xB7\xCE 152\n";
constexpr std::string_view RUSSIAN_KOI8_R =
    "1,\xE9\xD7\xC1\xCE\xCF\xD7 \xE9\xD7\xC1\xCE,\xED\xCF\xD3\xCB\xD7\xC1, \xD5\xCC. "
    "\xEC\xC5\xCE\xC9\xCE\xC1, \xC4. 5\n";
constexpr std::string_view RUSSIAN_CP1251 =
    "1,\xC8\xE2\xE0\xED\xEE\xE2 \xC8\xE2\xE0\xED,\xCC\xEE\xF1\xEA\xE2\xE0, \xF3\xEB. "
    "\xCB\xE5\xED\xE8\xED\xE0, \xE4. 5\n";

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
        {"CP932 half-width katakana only: ﾀﾅｶ ﾀﾛｳ", "1,\xC0\xC5\xB6 \xC0\xDB\xB3\n", false, cp932},
        // ｶﾀｶﾅ is byte for byte GB2312 独杜 and EUC-KR hangul: half-width katakana in twos
        // alone are no evidence.
        {"CP932 half-width katakana in twos only", "1,\xB6\xC0\xB6\xC5\n", false, unknown},
        // 87 40 pairs a lead byte with an ASCII trail byte, so every byte stands alone. A
        // circled number without kana is no evidence of Japanese.
        {"CP932 circled number alone", "2,\x87@~\n", false, unknown},
        // Names in kanji, their readings in half-width katakana: the commonest Japanese CSV.
        {"CP932 names with their readings",
         "1,\x93"
         "c\x92\x86\x91\xBE\x98Y,\xC0\xC5\xB6 "
         "\xC0\xDB\xB3,\x93\x8C\x8B\x9E\x93s\x90\xE7\x91\xE3\x93"
         "c\x8B\xE6\x89i\x93"
         "c\x92\xAC"
         "1-7-1\n",
         false, cp932},
        {"CP932 cut after a lead byte",
         "1,\x83"
         "f\x83",
         false, cp932},
        {"EUC-JP with half-width katakana after 8E",
         "1,\xC5\xEC\xB5\xFE\xC5\xD4,\x8E\xB6\x8E\xC5\n2,\xA5\xC6\xA5\xB9\xA5\xC8\n", false,
         euc_jp},
        // 東京都 in EUC-JP is GB2312 澎叠旁 and three hangul of EUC-KR.
        {"EUC-JP kanji only", "1,\xC5\xEC\xB5\xFE\xC5\xD4\n", false, unknown},
        // One kana among fourteen characters: 丸の内.
        {"EUC-JP name and address",
         "1,\xC5\xC4\xC3\xE6\xC2\xC0\xCF\xBA,"
         "\xC5\xEC\xB5\xFE\xC5\xD4\xC0\xE9\xC2\xE5\xC5\xC4\xB6\xE8\xB4\xDD\xA4\xCE\xC6\xE2"
         "1-1-1\n",
         false, euc_jp},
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
        // Text of other languages fits the Japanese byte grammars, but shows no kana.
        {"GB18030: 张伟,北京市朝阳区建国路88号", CHINESE_GB18030, false, unknown},
        {"GB18030: 张伟 alone, four bytes in A1-DF", "1,\xD5\xC5\xCE\xB0\n", false, unknown},
        {"Big5: 王小明,台北市信義區市府路1號", CHINESE_BIG5, false, unknown},
        // The second byte of 北 is _, so the first stands alone, like a half-width katakana.
        {"Big5: 北京", "1,\xA5_\xA8\xCA\n", false, unknown},
        {"EUC-KR: 김민준,서울특별시 강남구 테헤란로 152", KOREAN_EUC_KR, false, unknown},
        {"KOI8-R: Иванов Иван,Москва, ул. Ленина, д. 5", RUSSIAN_KOI8_R, false, unknown},
        {"CP1251: Иванов Иван,Москва, ул. Ленина, д. 5", RUSSIAN_CP1251, false, unknown},
        // Small letters alone, an odd number of them, in C0-DF.
        {"KOI8-R: мир", "1,\xCD\xC9\xD2\n", false, unknown},
    };
    for (const guess_case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + visible(c.sample));
        EXPECT_EQ(guess_encoding(c.sample, c.at_file_start), c.expected);
    }
}

// A sample holds a few hundred lines; a few copies of one line stand in for them.
std::string lines(std::string_view line, int copies) {
    std::string text;
    for (int i = 0; i < copies; ++i) text += line;
    return text;
}

TEST(EncodingGuess, HintsAtWhatItCannotNameWhereTheBytesAreClear) {
    struct family_case {
        const char* what;
        std::string sample;
        text_family expected;
    };
    const family_case cases[] = {
        {"GB18030", lines(CHINESE_GB18030, 3), text_family::chinese},
        {"Big5: second bytes in the ASCII range", std::string(CHINESE_BIG5), text_family::chinese},
        {"EUC-KR", lines(KOREAN_EUC_KR, 2), text_family::korean},
        {"KOI8-R", std::string(RUSSIAN_KOI8_R), text_family::cyrillic},
        {"CP1251", std::string(RUSSIAN_CP1251), text_family::cyrillic},
        {"CP932 kanji without kana: 田中,東京",
         "1,\x93"
         "c\x92\x86,\x93\x8C\x8B\x9E\n",
         text_family::japanese_kanji},
        // In EUC-JP kanji are the bytes of Chinese and Korean: no hint either way, not even
        // for a page of them. 田中太郎,東京都千代田区永田町1-7-1.
        {"EUC-JP kanji without kana",
         lines("1,\xC5\xC4\xC3\xE6\xC2\xC0\xCF\xBA,"
               "\xC5\xEC\xB5\xFE\xC5\xD4\xC0\xE9\xC2\xE5\xC5\xC4\xB6"
               "\xE8\xB1\xCA\xC5\xC4\xC4\xAE"
               "1-7-1\n",
               8),
         text_family::none},
        {"too little to tell: 张伟", "1,\xD5\xC5\xCE\xB0\n", text_family::none},
        {"KOI8-R: мир, too short", "1,\xCD\xC9\xD2\n", text_family::none},
        {"bytes that fit nothing", "1,\x81\xFF\x90\n", text_family::none},
    };
    for (const family_case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + visible(c.sample));
        EXPECT_EQ(guess_encoding(c.sample, false), unknown);
        EXPECT_EQ(guess_family(c.sample), c.expected);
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
    EXPECT_EQ(family_description(text_family::none), "");
    for (const text_family f : {text_family::japanese_kanji, text_family::chinese,
                                text_family::korean, text_family::cyrillic}) {
        EXPECT_FALSE(family_description(f).empty());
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
