// The console's pure pieces: trimming, upper-casing, containment, reading answers, the
// line-buffered output and the progress line beside it.
#include "console.h"
#include "utf8.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include "test_support.h"

namespace rowpeek {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::visible;

using namespace std::string_literals;

// Builds the inputs with the encoder from utf8.h. A surrogate would come out as three bytes that
// are not valid UTF-8, so callers must not pass one.
std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// The 25 characters with the White_Space property.
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// ---------------------------------------------------------------------------------------------
// trim_white_space

TEST(TrimWhiteSpace, EachWhiteSpaceCharacterAtEachEnd) {
    // An entry lost from the list stops the build instead of quietly narrowing the loops that run
    // over it.
    static_assert(std::size(kWhiteSpace) == 25);
    for (const char32_t cp : kWhiteSpace) {
        const std::string ws = utf8(cp);
        EXPECT_EQ(trim_white_space(ws + "x"), "x") << std::hex << unsigned(cp);
        EXPECT_EQ(trim_white_space("x" + ws), "x") << std::hex << unsigned(cp);
        // The text between is one three-byte character whose last two bytes are continuation
        // bytes, as are those of several white space characters. Trimming has to go by whole
        // characters to leave it intact.
        EXPECT_EQ(trim_white_space(ws + "\xE6\x97\xA5" + ws), "\xE6\x97\xA5")
            << std::hex << unsigned(cp);
        EXPECT_EQ(trim_white_space(ws + ws + "a" + ws + "b" + ws + ws), "a" + ws + "b")
            << "inside stays, " << std::hex << unsigned(cp);
        // Nothing is left between the two ends here, so the trim from the back must stop where the
        // trim from the front did.
        EXPECT_EQ(trim_white_space(ws), "") << std::hex << unsigned(cp);
    }
}

TEST(TrimWhiteSpace, Table) {
    struct Case {
        std::string text;
        std::string trimmed;
        const char* why;
    };
    std::string all;
    for (const char32_t cp : kWhiteSpace) all += utf8(cp);
    // Characters that merely look blank or share bytes with white space must survive. U+2002 is E2
    // 80 82 and the hiragana is E3 81 82: a test of the last byte alone would cut both.
    const Case cases[] = {
        {"", "", "empty"},
        {"abc", "abc", "nothing to trim"},
        {"  a b  ", "a b", "inner spaces stay"},
        {"y\r\n", "y", "CR LF"},
        {"\xE3\x80\x80y\xE3\x80\x80", "y", "ideographic spaces"},
        {all, "", "every white space character together"},
        {all + "k" + all, "k", "every white space character at both ends"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "U+200B is not white space"},
        {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF", "U+FEFF is not white space"},
        {" \xE2\x80\x8B ", "\xE2\x80\x8B", "U+200B between spaces"},
        {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9", "no-break spaces around e acute"},
        {" \xF0\x9D\x84\x9E ", "\xF0\x9D\x84\x9E", "a four-byte character"},
        {"\xE3\x81\x82", "\xE3\x81\x82", "hiragana ends in 0x82, like U+2002's last byte"},
        {"\xE2\x80\x82\xE3\x80\x80", "", "en space and ideographic space"},
        {"\x1Fz\x1F", "\x1Fz\x1F", "unit separator is not white space"},
        {"\0 a \0"s, "\0 a \0"s, "NUL is not white space"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << visible(c.text) << ": " << c.why;
    }
}

// ---------------------------------------------------------------------------------------------
// Upper-casing

TEST(AppendUpper, Examples) {
    struct Case {
        std::string text;
        std::string upper;
        const char* why;
    };
    // The result may be longer or shorter than the text: U+0390 grows from two bytes to six, while
    // dotless i shrinks from two to one. Code that sizes its output by its input would fail on
    // such rows.
    const Case cases[] = {
        {"", "", "empty"},
        {"abcxyz ABC 019 @[`{", "ABCXYZ ABC 019 @[`{", "ASCII"},
        {"\xC3\x9F", "SS", "sharp s"},
        {"gro\xC3\x9F", "GROSS", "sharp s in a word"},
        {"\xC5\x89", "\xCA\xBCN", "n preceded by apostrophe"},
        {"\xEF\xAC\x83", "FFI", "ligature ffi"},
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81", "U+0390 becomes three characters"},
        {"\xEF\xBD\x81", "\xEF\xBC\xA1", "full-width a"},
        {"\xE2\x93\x90", "\xE2\x92\xB6", "circled a"},
        {"\xC4\xB1", "I", "dotless i"},
        {"\xC5\xBF", "S", "long s"},
        {"\xC7\x85", "\xC7\x84", "titlecase DZ with caron"},
        {"\xC3\xA9\xC3\xBF", "\xC3\x89\xC5\xB8", "Latin-1 letters"},
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", "Deseret, four bytes"},
        {"tanaka \xE7\x94\xB0\xE4\xB8\xAD taro\xE3\x81\xA7\xE3\x81\x99 abcdefghij",
         "TANAKA \xE7\x94\xB0\xE4\xB8\xAD TARO\xE3\x81\xA7\xE3\x81\x99 ABCDEFGHIJ",
         "ASCII and Japanese mixed"},
        {"\xE3\x81\x82\xE3\x82\xA2\xE6\xBC\xA2\xE5\xAD\x97\xEF\xBD\xB1\xEF\xBD\xB6",
         "\xE3\x81\x82\xE3\x82\xA2\xE6\xBC\xA2\xE5\xAD\x97\xEF\xBD\xB1\xEF\xBD\xB6",
         "kana, kanji and half-width katakana stay"},
        {"0123456789\xEF\xBC\x90\xEF\xBC\x99", "0123456789\xEF\xBC\x90\xEF\xBC\x99", "digits stay"},
        {"\xE2\xB1\x9F", "\xE2\xB1\x9F", "U+2C5F has no capital in 13.0"},
        {"\xEA\x9F\x81", "\xEA\x9F\x81", "U+A7C1 has no capital in 13.0"},
        {"\xF0\x90\x96\x97", "\xF0\x90\x96\x97", "U+10597 has no capital in 13.0"},
        {"\xC6\x9B", "\xC6\x9B", "U+019B has no capital in 13.0"},
        {"\xC9\xA4", "\xC9\xA4", "U+0264 has no capital in 13.0"},
        {"a\0b"s, "A\0B"s, "NUL passes through"},
    };
    // The quick version, the reference and `to_upper` are held to the same expected bytes, so an
    // error shared by the first two shows as well.
    for (const Case& c : cases) {
        std::string fast;
        append_upper(fast, c.text);
        EXPECT_EQ(visible(fast), visible(c.upper)) << visible(c.text) << ": " << c.why;
        std::string reference;
        append_upper_reference(reference, c.text);
        EXPECT_EQ(visible(reference), visible(c.upper)) << visible(c.text) << ": " << c.why;
        EXPECT_EQ(visible(to_upper(c.text)), visible(c.upper)) << visible(c.text);
    }
}

TEST(AppendUpper, AppendsToWhatIsThere) {
    std::string out = "kept: ";
    append_upper(out, "abc \xC3\x9F");
    EXPECT_EQ(out, "kept: ABC SS");
    // An empty text adds nothing and must not disturb what earlier calls appended.
    append_upper(out, "");
    EXPECT_EQ(out, "kept: ABC SS");
    append_upper(out, "xyz");
    EXPECT_EQ(out, "kept: ABC SSXYZ");

    std::string reference = "kept: ";
    append_upper_reference(reference, "abc \xC3\x9F");
    EXPECT_EQ(reference, "kept: ABC SS");
}

// Code points from every plane, with the ranges that hold most mappings weighted up so that
// both the mapped and the unmapped paths run often.
char32_t random_code_point(std::mt19937& random) {
    // Both ends belong to the range.
    struct Range {
        char32_t first, last;
    };
    // The sixteen ranges are drawn equally often, so the 24 code points from U+FB00 come up as
    // often as the whole span in the last entry.
    static constexpr Range kRanges[] = {
        {0x80, 0x24F},      {0x250, 0x58F},     {0x10A0, 0x1FFF},   {0x2100, 0x2C7F},
        {0x3000, 0x30FF},   {0x4E00, 0x9FFF},   {0xA640, 0xA7FF},   {0xAB70, 0xABBF},
        {0xFB00, 0xFB17},   {0xFF00, 0xFFEF},   {0x10400, 0x105FF}, {0x10C80, 0x10CFF},
        {0x118A0, 0x118FF}, {0x16E40, 0x16E7F}, {0x1E900, 0x1E95F}, {0x80, 0x10FFFF},
    };
    const Range& r =
        kRanges[std::uniform_int_distribution<std::size_t>(0, std::size(kRanges) - 1)(random)];
    // Surrogates are drawn again because they have no valid UTF-8 form. They can come only from
    // the last range and are a small part of it, so the loop ends soon.
    for (;;) {
        const char32_t cp = std::uniform_int_distribution<char32_t>(r.first, r.last)(random);
        if (cp < 0xD800 || cp > 0xDFFF) return cp;
    }
}

// The fast path (ASCII eight bytes at a time, unmapped runs copied whole) must agree with one
// table look-up per character.
TEST(AppendUpper, AgreesWithTheReferenceOnRandomText) {
    // The fixed seed gives the same texts on each run of one build, so a failure can be repeated.
    std::mt19937 random(13);
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        // Zero pieces is allowed, which brings in the empty text.
        const int pieces = std::uniform_int_distribution<int>(0, 12)(random);
        for (int p = 0; p < pieces; ++p) {
            if (random() % 2 == 0) {
                // An ASCII run of 0 to 40 bytes, so runs shorter and longer than eight occur,
                // at every alignment.
                const int length = std::uniform_int_distribution<int>(0, 40)(random);
                for (int i = 0; i < length; ++i) {
                    text += static_cast<char>(std::uniform_int_distribution<int>(0, 0x7F)(random));
                }
            } else {
                const int count = std::uniform_int_distribution<int>(1, 4)(random);
                for (int i = 0; i < count; ++i) text += utf8(random_code_point(random));
            }
        }
        // One round in three starts with three bytes already in the output, which shifts where the
        // new bytes land and checks that they are kept.
        const std::string prefix = n % 3 == 0 ? "pre" : "";
        std::string fast = prefix;
        append_upper(fast, text);
        std::string reference = prefix;
        append_upper_reference(reference, text);
        ASSERT_EQ(visible(fast), visible(reference)) << visible(text);
    }
}

// Each ASCII byte at each position of an eight-byte word, with neighbours that sit just
// outside the lower-case range.
TEST(AppendUpper, AsciiWordsAtEveryPosition) {
    for (int c = 0; c < 0x80; ++c) {
        // The text has 18 bytes, two words of eight and two bytes left over. Positions 0 to 15
        // fill the two words, and 16 is the first byte of the rest, which is too short for a word.
        for (std::size_t at = 0; at < 17; ++at) {
            // The backquote and the opening brace stand just before 'a' and just after 'z'; the at
            // sign and the bracket do the same for 'A' and 'Z'. A range check that is off by one,
            // or a carry into the next byte, changes one of them.
            std::string text = "`{@[`{@[`{@[`{@[`{";
            text[at] = static_cast<char>(c);
            std::string fast;
            append_upper(fast, text);
            std::string reference;
            append_upper_reference(reference, text);
            ASSERT_EQ(fast, reference) << c << " at " << at;
            // Worked out apart from both implementations: 'a' is 97 and becomes 65. ASCII maps
            // byte for byte, so the result stands at the same index.
            const char expected = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
            ASSERT_EQ(fast[at], expected) << c << " at " << at;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// contains

TEST(Contains, Table) {
    struct Case {
        std::string text;
        std::string part;
        bool contained;
    };
    // The comparison is of bytes and tells case apart, so text and part must be upper-cased
    // beforehand to match in either case. An empty part is found in any text, even an empty one.
    // The `s` suffix keeps the literals from ending at their NUL.
    const Case cases[] = {
        {"", "", true},
        {"abc", "", true},
        {"abc", "abc", true},
        {"xABCx", "ABC", true},
        {"xABCx", "abc", false},
        {"ab", "abc", false},
        {"", "a", false},
        {"TANAKA", "TANAKA", true},
        {"STRASSE", "SS", true},
        {"\xE7\x94\xB0\xE4\xB8\xAD", "\xE4\xB8\xAD", true},
        {"\xEF\xBC\xA1", "A", false},
        {"a b", "a b", true},
        {"ab", "a b", false},
        {"a\0b"s, "\0b"s, true},
        {"a\0b"s, "ab", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains(c.text, c.part), c.contained)
            << visible(c.text) << " / " << visible(c.part);
    }
}

// Parts of every length around the switch from the short search to the long one, found at the
// start, in the middle and at the end of a text and missed by one byte changed at either end.
TEST(Contains, LongPartsAnywhere) {
    std::mt19937 rng(5);
    // Three letters make partial matches frequent, so a search that skips too far after a mismatch
    // has many chances to miss.
    std::uniform_int_distribution<int> letter('A', 'C');
    std::string text(2000, ' ');
    for (char& c : text) c = static_cast<char>(letter(rng));
    for (const std::size_t length : {63, 64, 65, 66, 255, 256, 257, 1000}) {
        // The last offset puts the part flush with the end of the text: a length of 1000 starts at
        // 1000.
        for (const std::size_t at : {std::size_t{0}, std::size_t{500}, text.size() - length}) {
            std::string part = text.substr(at, length);
            EXPECT_TRUE(contains(text, part)) << length << " at " << at;
            for (const std::size_t changed : {std::size_t{0}, length - 1}) {
                std::string missed = part;
                // The text holds no 'x', so the changed part cannot turn up at another offset by
                // chance. Changing the first and the last byte catches a search that leaves either
                // out.
                missed[changed] = 'x';
                EXPECT_FALSE(contains(text, missed)) << length << " at " << at << ", " << changed;
            }
        }
    }
}

// A long part that nearly matches at every offset: comparing it from each offset in turn would
// take about 4 * 10^12 byte comparisons here, minutes; the linear search takes milliseconds.
TEST(Contains, LongPartNearlyEverywhereIsLinear) {
    const std::string text(4 << 20, 'A');
    // Each of the 2,097,153 possible offsets matches 2,097,151 bytes before the 'B' fails, the
    // worst case for a search that starts over each time.
    std::string part(2 << 20, 'A');
    part.back() = 'B';
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(contains(text, part));
    // The added byte makes the part fit at the very last offset, so the search must also be right
    // there and not just quick to give up.
    EXPECT_TRUE(contains(text + "B", part));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The limit is wide on purpose: a slow or busy machine stays under it with a linear search,
    // while a quadratic one would not.
    EXPECT_LT(took.count(), 10.0);
}

// ---------------------------------------------------------------------------------------------
// get_input_string

// A pipe whose writing end is closed after `bytes` went in, so the reader meets its end.
int pipe_holding(std::string_view bytes) {
    // The bytes are written before anyone reads, so they must fit in the pipe's own buffer, or the
    // write would wait forever. The largest input here is 19,004 bytes. The caller closes the
    // returned end.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    return fds[0];
}

// One stream serves all the calls, so bytes that one call read beyond its line are there for the
// next. Asking for more answers than there are lines shows what the end of input gives.
std::vector<std::string> answers_from_pipe(std::string_view bytes, int calls) {
    input_stream in;
    in.fd = pipe_holding(bytes);
    std::vector<std::string> answers;
    for (int i = 0; i < calls; ++i) answers.push_back(get_input_string(in));
    ::close(in.fd);
    return answers;
}

TEST(GetInputString, Table) {
    using answers = std::vector<std::string>;
    struct Case {
        std::string bytes;
        answers expected;
        const char* why;
    };
    // The number of expected answers sets the number of calls. An empty line, a line that is not
    // UTF-8 and the end of input all give an empty string, so the answer alone does not tell them
    // apart. A sequence cut by a line feed must not swallow it, or "ok" would be lost.
    const Case cases[] = {
        {"1\nabc\n  x y  \n", {"1", "abc", "x y", "", ""}, "lines that arrive together"},
        {"", {"", ""}, "end of input at once"},
        {"\n\n", {"", "", ""}, "empty lines"},
        {"a\nlast", {"a", "last", ""}, "a last line without LF"},
        {"y\r\nn\r\n", {"y", "n", ""}, "CR LF answers are trimmed"},
        {" \xE3\x80\x80\xE7\x94\xB0\xE4\xB8\xAD\xE3\x80\x80 \n",
         {"\xE7\x94\xB0\xE4\xB8\xAD", ""},
         "ideographic spaces trimmed"},
        {"\xFF\xFE\nnext\n", {"", "next", ""}, "a bad line is dropped, the next one read"},
        {"\x82\xA0\r\n", {"", ""}, "Shift-JIS"},
        {"\xE3\x81\nok", {"", "ok"}, "a sequence cut by the LF"},
        {"ok\n\xE3\x81", {"ok", "", ""}, "a sequence cut by the end of input"},
        {"\xE2\x80\x8B\n", {"\xE2\x80\x8B"}, "U+200B is an answer"},
        {"a\0b\n"s, {"a\0b"s}, "NUL is kept"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answers_from_pipe(c.bytes, static_cast<int>(c.expected.size())), c.expected)
            << visible(c.bytes) << ": " << c.why;
    }
}

TEST(GetInputString, LongLinesAcrossReads) {
    // The answers take 10,001 and 9,001 bytes with their line feeds. The second consists of
    // three-byte characters, so a read may end inside one; its bytes must be joined before they
    // are judged as UTF-8.
    const std::string long_answer(10000, 'k');
    const std::string japanese = [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "\xE6\x97\xA5";
        return s;
    }();
    EXPECT_EQ(answers_from_pipe(long_answer + "\n" + japanese + "\nz\n", 4),
              (std::vector<std::string>{long_answer, japanese, "z", ""}));
}

// Answers already taken are let go: however many arrive, and however the reads cut them, the
// buffer holds about one read's worth.
TEST(GetInputString, MemoryStaysFlatOverManyAnswers) {
    TempDir dir;
    const std::string answer = "abcdefghijklmnopqrstuvwxyz01234567890";  // 38 bytes with LF
    std::string many;
    for (int i = 0; i < 100'000; ++i) many += answer + "\n";
    input_stream in;
    in.fd = ::open(dir.write("answers", many).c_str(), O_RDONLY);
    ASSERT_GE(in.fd, 0);
    std::size_t most = 0;
    for (int i = 0; i < 100'000; ++i) {
        ASSERT_EQ(get_input_string(in), answer) << i;
        // Capacity is measured rather than size, since a buffer that was emptied can still keep
        // its memory.
        most = std::max(most, in.buffer.capacity());
    }
    EXPECT_EQ(get_input_string(in), "");
    // The input is 3,800,000 bytes, so a buffer that kept the answers already taken would pass
    // this limit early on.
    EXPECT_LT(most, 16u * 1024);
    ::close(in.fd);
}

// A standard input that is not open counts as ended.
TEST(GetInputString, ClosedInputGivesEmptyAnswers) {
    input_stream in;
    in.fd = -1;
    EXPECT_EQ(get_input_string(in), "");
    // The second call checks that a failed read leaves the stream fit for another try.
    EXPECT_EQ(get_input_string(in), "");
}

// The end of input is not remembered: a file that grows after its end was met is read on.
TEST(GetInputString, EndOfInputIsNotRemembered) {
    TempDir dir;
    const std::string path = dir.path("answers");
    // The file is opened twice, so writing and reading have offsets of their own and a write does
    // not move the reader.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(writer, 0);
    input_stream in;
    in.fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(in.fd, 0);

    ASSERT_EQ(::write(writer, "first\n", 6), 6);
    EXPECT_EQ(get_input_string(in), "first");
    EXPECT_EQ(get_input_string(in), "");
    ASSERT_EQ(::write(writer, "sec", 3), 3);
    // The end of the file closes this answer although no line feed came. What is written later
    // therefore starts a new answer, "ond", and is not joined to "sec".
    EXPECT_EQ(get_input_string(in), "sec");
    ASSERT_EQ(::write(writer, "ond\nthird\n", 10), 10);
    EXPECT_EQ(get_input_string(in), "ond");
    EXPECT_EQ(get_input_string(in), "third");
    EXPECT_EQ(get_input_string(in), "");
    ::close(writer);
    ::close(in.fd);
}

// ---------------------------------------------------------------------------------------------
// Output

class OutputToFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.path("out");
        out_.fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out_.fd, 0);
    }
    void TearDown() override { ::close(out_.fd); }
    // Reads the file afresh, so it shows what was really written; text still waiting in `pending`
    // or `held` does not appear.
    std::string written() const { return read_file(path_); }

    TempDir dir_;
    std::string path_;
    output_stream out_;
};

TEST_F(OutputToFile, PrintWritesThroughTheLastLineFeed) {
    // The four bytes through the line feed go out and "def" waits.
    print(out_, "abc\ndef");
    EXPECT_EQ(written(), "abc\n");
    EXPECT_EQ(out_.pending, "def");
    print(out_, "ghi");
    EXPECT_EQ(written(), "abc\n");
    EXPECT_EQ(out_.pending, "defghi");
    // The waiting text goes out in front of the new lines, and the cut is at the last line feed,
    // not the first.
    print(out_, "\nj\nk\nl");
    EXPECT_EQ(written(), "abc\ndefghi\nj\nk\n");
    EXPECT_EQ(out_.pending, "l");
    print(out_, "\n");
    EXPECT_EQ(written(), "abc\ndefghi\nj\nk\nl\n");
    EXPECT_EQ(out_.pending, "");
    print(out_, "");
    EXPECT_EQ(written(), "abc\ndefghi\nj\nk\nl\n");
    EXPECT_EQ(out_.error_number, 0);
    EXPECT_FALSE(output_failed(out_));
}

// Records composed in the held text follow what was pending before them, and whatever is
// printed after them follows them, however the two are written out.
TEST_F(OutputToFile, HeldTextKeepsItsPlaceBetweenPendingAndLaterPrints) {
    // The steps of holding a record: ask for room, write the bytes there, add their number to
    // `held_size`, then report it with `held_appended`. The size must be raised before the report,
    // or the new bytes would not be counted.
    auto hold = [&](std::string_view text) {
        std::memcpy(held_room(out_, text.size()), text.data(), text.size());
        out_.held_size += text.size();
        return held_appended(out_);
    };
    // From here on a line feed no longer causes a write by itself.
    out_.hold_lines = true;
    print(out_, "pending\n");
    EXPECT_TRUE(hold("held 1\n"));
    print(out_, "printed\n");
    EXPECT_TRUE(hold("held 2\n"));
    // The offset is taken before the text is added, because `print_appended` needs to know where
    // the new text begins.
    const std::size_t from = out_.pending.size();
    out_.pending += "appended\n";
    print_appended(out_, from);
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(hold("held 3\n"));
    // A prompt must be seen before its answer is read, so it writes out everything gathered, in
    // the order it came.
    EXPECT_TRUE(prompt(out_, "-> "));
    EXPECT_EQ(written(), "pending\nheld 1\nprinted\nheld 2\nappended\nheld 3\n-> ");
    EXPECT_EQ(out_.pending, "");
    EXPECT_EQ(out_.held_size, 0u);
}

// Held records are written once HOLD_LIMIT has gathered, and not before; the held text keeps
// its size, so the next record is composed without growing it.
TEST_F(OutputToFile, HeldTextIsWrittenAtItsLimitAndReused) {
    out_.hold_lines = true;
    const std::string record(1000, 'x');
    std::size_t held = 0;
    // Stops one record short of the limit. Were the limit 2500, two records would be held here and
    // the third, reaching 3000, would cause the write.
    while (held + record.size() < HOLD_LIMIT) {
        std::memcpy(held_room(out_, record.size()), record.data(), record.size());
        out_.held_size += record.size();
        held += record.size();
        ASSERT_TRUE(held_appended(out_));
    }
    EXPECT_EQ(written(), "");
    std::memcpy(held_room(out_, record.size()), record.data(), record.size());
    out_.held_size += record.size();
    ASSERT_TRUE(held_appended(out_));
    // The record that reached the limit goes out with the others; none of it stays behind.
    EXPECT_EQ(written().size(), held + record.size());
    const std::size_t size = out_.held.size();
    held_room(out_, record.size());
    EXPECT_EQ(out_.held.size(), size);
}

TEST_F(OutputToFile, PromptAndFlushWriteEverything) {
    // The text after the line feed is still waiting when the prompt comes and must appear before
    // it on the same line.
    print(out_, "\xE7\x95\xAA\xE5\x8F\xB7\n  0   id");
    EXPECT_TRUE(prompt(out_, " -> "));
    EXPECT_EQ(written(), "\xE7\x95\xAA\xE5\x8F\xB7\n  0   id -> ");
    EXPECT_EQ(out_.pending, "");
    // Nothing is waiting here, and that counts as success.
    EXPECT_TRUE(flush(out_));
    print(out_, "rest");
    EXPECT_EQ(written(), "\xE7\x95\xAA\xE5\x8F\xB7\n  0   id -> ");
    EXPECT_TRUE(flush(out_));
    EXPECT_EQ(written(), "\xE7\x95\xAA\xE5\x8F\xB7\n  0   id -> rest");
    EXPECT_TRUE(prompt(out_, ""));
    EXPECT_FALSE(output_failed(out_));
}

TEST(Output, WriteToAFullDeviceFails) {
    output_stream out;
    // This device opens normally and refuses each write with ENOSPC, so a failed write can be had
    // without filling a disk.
    out.fd = ::open("/dev/full", O_WRONLY);
    if (out.fd < 0) GTEST_SKIP() << "no /dev/full";
    print(out, "no line feed yet");
    EXPECT_EQ(out.error_number, 0) << "nothing was written yet";
    EXPECT_FALSE(flush(out));
    EXPECT_EQ(out.error_number, ENOSPC);
    EXPECT_TRUE(output_failed(out));
    // The failure sticks: later calls report it as well, and the first error number is kept for
    // the message.
    EXPECT_FALSE(prompt(out, "-> "));
    print(out, "more\n");
    EXPECT_EQ(out.error_number, ENOSPC);
    EXPECT_FALSE(flush(out));
    ::close(out.fd);

    output_stream line_first;
    line_first.fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(line_first.fd, 0);
    // The line feed makes `print` itself write, so the failure arises there. The caller learns of
    // it from `error_number` or from the next prompt.
    print(line_first, "a line\n");
    EXPECT_EQ(line_first.error_number, ENOSPC);
    EXPECT_FALSE(prompt(line_first, "-> "));
    ::close(line_first.fd);
}

// ---------------------------------------------------------------------------------------------
// Progress line

TEST(ProgressText, Table) {
    constexpr std::uint64_t MAX = UINT64_MAX;
    struct Case {
        std::uint64_t read;
        std::uint64_t size;
        std::string text;
        const char* why;
    };
    // A size of 0 means unknown and leaves out both total and percentage, as does a count beyond
    // the size. Units are decimal, so 262,144 bytes are 262.1 kB. In the MAX / 2 row, read * 100
    // does not fit in 64 bits; dividing by size / 100 instead gives 50.
    const Case cases[] = {
        {1'200'000'000, 3'500'000'000, "検索中… 1.2 GB / 3.5 GB（34%）", "gigabytes"},
        {0, 0, "検索中… 0 B", "nothing read, size not known"},
        {999, 0, "検索中… 999 B", "bytes below a kilobyte"},
        {1000, 0, "検索中… 1.0 kB", "a kilobyte"},
        {999'999, 1'000'000, "検索中… 999.9 kB / 1.0 MB（99%）", "cut down, never rounded up"},
        {1'000'000, 1'000'000, "検索中… 1.0 MB / 1.0 MB（100%）", "all of it"},
        {0, 262'144, "検索中… 0 B / 262.1 kB（0%）", "nothing read yet"},
        {10'000, 5'000, "検索中… 10.0 kB", "read past the reported size: it is wrong or stale"},
        {MAX / 2, MAX, "検索中… 9.2 EB / 18.4 EB（50%）", "a percentage past 64 bits"},
        {MAX, MAX, "検索中… 18.4 EB / 18.4 EB（100%）", "the largest amounts"},
    };
    for (const Case& c : cases) {
        progress_text text;
        append_progress(text, c.read, c.size);
        // The text is taken by its stored size and not as a string that ends at a NUL.
        EXPECT_EQ(std::string_view(text.bytes, text.size), c.text) << c.why;
    }
}

// Standard output and the progress line on one pipe, as on one terminal, so that the order of
// what each writes shows. The clock is the test's own.
class ProgressLine : public ::testing::Test {
  protected:
    // The clock counts nanoseconds; this is one millisecond.
    static constexpr std::uint64_t MS = 1'000'000;

    void SetUp() override {
        int ends[2];
        // Without O_NONBLOCK the loop in `arrived` would wait for more bytes once the pipe is
        // empty, since the writing end stays open.
        ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
        screen_ = ends[0];
        out_.fd = out_.progress.fd = ends[1];
        // The size of 4000 bytes makes the percentages easy to follow: 1000 read is 25%.
        start_progress(out_.progress, 4000);
        // Times in the tests count from the moment the quiet began, so they do not depend on the
        // real clock.
        start_ = out_.progress.quiet_since;
    }
    // Output and progress share one descriptor, so it is closed once.
    void TearDown() override {
        ::close(screen_);
        ::close(out_.fd);
    }
    // What arrived since the last look.
    std::string arrived() {
        std::string got;
        char chunk[512];
        ssize_t n;
        while ((n = ::read(screen_, chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<std::size_t>(n));
        return got;
    }
    void update(std::uint64_t bytes_read, std::uint64_t ms_after_start) {
        update_progress_at(out_, bytes_read, start_ + ms_after_start * MS);
    }

    int screen_ = -1;
    output_stream out_;
    std::uint64_t start_ = 0;
};

// Back to the first column, then clear to the end of the line.
const std::string ERASE = "\r\033[K";

TEST_F(ProgressLine, AppearsAfterAQuietSecondAndGoesBeforeAnyOutput) {
    update(1000, 999);
    EXPECT_EQ(visible(arrived()), "") << "not quiet long enough";
    update(1000, 1000);
    EXPECT_EQ(arrived(), ERASE + "検索中… 1.0 kB / 4.0 kB（25%）");
    // The last drawing was at 1000, so 1249 is 249 ms later and too early, while 1250 completes
    // the quarter second between drawings.
    update(2000, 1249);
    EXPECT_EQ(visible(arrived()), "") << "too soon after the last";
    update(2000, 1250);
    EXPECT_EQ(arrived(), ERASE + "検索中… 2.0 kB / 4.0 kB（50%）");

    // A record: the line goes first, and the quiet begins anew at the next block.
    print(out_, "\nrecord\n");
    EXPECT_EQ(visible(arrived()), visible(ERASE + "\nrecord\n"));
    // This call only starts the new quiet, at 1300. That makes 2299 one millisecond too early and
    // 2300 the first moment to draw.
    update(3000, 1300);
    update(3000, 2299);
    EXPECT_EQ(visible(arrived()), "");
    update(3000, 2300);
    EXPECT_EQ(arrived(), ERASE + "検索中… 3.0 kB / 4.0 kB（75%）");

    // A prompt goes the same way, and nothing is drawn while its answer is awaited.
    EXPECT_TRUE(prompt(out_, "-> "));
    EXPECT_EQ(visible(arrived()), visible(ERASE + "-> "));

    // Held lines go to a file, not the screen: the line stands, and the quiet goes on.
    update(3000, 3300);
    // The call before this one started the quiet after the prompt, and a full second has now
    // passed.
    update(3000, 4300);
    EXPECT_TRUE(arrived().starts_with(ERASE + "検索中… 3.0 kB"));
    out_.hold_lines = true;
    print(out_, "held\n");
    EXPECT_TRUE(flush(out_));
    // The held text arrives without the erasing sequence before it, unlike the record and the
    // prompt above.
    EXPECT_EQ(visible(arrived()), "held\\x0A");
    // A quarter second after the drawing at 4300. Had the held output restarted the quiet, nothing
    // would be drawn yet.
    update(4000, 4550);
    EXPECT_EQ(arrived(), ERASE + "検索中… 4.0 kB / 4.0 kB（100%）");

    erase_progress(out_.progress);
    // The second call finds no line on the screen and must write nothing, or it could wipe out
    // other text.
    erase_progress(out_.progress);
    EXPECT_EQ(visible(arrived()), visible(ERASE)) << "erased once";
}

TEST_F(ProgressLine, NeverWipesOutAPromptThatNoEchoedAnswerEnded) {
    struct Case {
        bool stdout_terminal;
        bool answers_echoed;
        bool drawn;
    };
    // Drawing starts by erasing the current line, so it is held back just when the prompt may
    // still stand there: output goes to a terminal and no echoed line feed has moved the cursor
    // on.
    const Case cases[] = {
        {true, false, false},  // the prompt is still on the line
        {true, true, true},    // the answer's echo ended the line
        {false, false, true},  // the prompt went elsewhere
    };
    std::uint64_t ms = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stdout_terminal << c.answers_echoed);
        // The flag for escaping controls doubles as the sign that standard output is a terminal.
        out_.escape_controls = c.stdout_terminal;
        out_.progress.answers_echoed = c.answers_echoed;
        EXPECT_TRUE(prompt(out_, "-> "));
        update(1000, ms);  // the quiet begins
        // A full second after the call above, when the line is due unless something forbids it.
        // The first case calls at 0 and 1000, the second at 2000 and 3000.
        update(1000, ms += 1000);
        // The prompt arrives in the same read, so just the end is compared.
        EXPECT_EQ(arrived().ends_with("検索中… 1.0 kB / 4.0 kB（25%）"), c.drawn);
        ms += 1000;
    }
}

// ---------------------------------------------------------------------------------------------
// append_from_file

TEST(AppendFromFile, EscapesControlsOnATerminal) {
    struct Case {
        std::string text;
        std::string shown;
        const char* why;
    };
    // A control is shown as a caret and the byte with bit 0x40 flipped: ESC, 0x1B, becomes '[',
    // and DEL, 0x7F, becomes '?'. For U+0080 to U+009F, "M-" comes first and 0x80 is taken off, so
    // U+0085 gives "M-^E". The byte 0x85 inside another character must stay, so the test is on
    // characters, not bytes.
    const Case cases[] = {
        {"plain", "plain", "ASCII"},
        {"\x1B[2J", "^[[2J", "ESC"},
        {"a\0b"s, "a^@b", "NUL"},
        {"a\rb", "a^Mb", "CR"},
        {"a\tb\nc", "a\tb\nc", "TAB and LF stay"},
        {"\x01\x07\x08\x0B\x0C\x1F", "^A^G^H^K^L^_", "other C0 controls"},
        {"\x7F", "^?", "DEL"},
        {"\xC2\x85", "M-^E", "U+0085"},
        {"\xC2\x9Bm", "M-^[m", "U+009B, the one-byte CSI"},
        {"\xC2\x80\xC2\x9F", "M-^@M-^_", "first and last C1 control"},
        {"\xC2\xA0", "\xC2\xA0", "U+00A0 stays"},
        {"\xC2\xA9\xC3\xA9", "\xC2\xA9\xC3\xA9", "Latin-1 letters stay"},
        {"\xE7\x94\xB0\xE4\xB8\xAD\xE3\x80\x80\xEF\xBD\xB1",
         "\xE7\x94\xB0\xE4\xB8\xAD\xE3\x80\x80\xEF\xBD\xB1", "Japanese stays"},
        {"\xE2\x80\x85", "\xE2\x80\x85", "0x85 as a continuation byte stays"},
    };
    for (const Case& c : cases) {
        // The text already there checks that the function appends and does not escape or replace
        // what came before.
        std::string screen = "> ";
        append_from_file(screen, c.text, true);
        EXPECT_EQ(visible(screen), visible("> " + c.shown)) << visible(c.text) << ": " << c.why;

        std::string raw = "> ";
        // Without escaping, the bytes must come through unchanged, controls included, as for
        // output that is not a terminal.
        append_from_file(raw, c.text, false);
        EXPECT_EQ(visible(raw), visible("> " + c.text)) << "unchanged without escaping";
    }
}

}  // namespace
}  // namespace rowpeek
