// The look-ahead on small fixtures: how much of the buffered lines it passes over, and where
// it must stop (a record still open, a character whose upper case brings in a keyword's
// letters, a line that is not UTF-8, a later line of a record that holds the keyword). The
// header's own lines are the search pass's to pass over, and it is run on them here.
#include "look_ahead.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "kernel_levels.h"
#include "search.h"
#include "test_support.h"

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

TEST(LookAhead, StopsWhereALineNeedsReading) {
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

TEST(LookAhead, UnusableWithoutAKeyword) {
    EXPECT_FALSE(make_look_ahead({}, simd_level::plain).usable);
    const std::vector<std::string_view> empty = {""};
    EXPECT_FALSE(make_look_ahead(empty, simd_level::plain).usable);
    const std::vector<std::string_view> second_empty = {"A", ""};
    EXPECT_FALSE(make_look_ahead(second_empty, simd_level::plain).usable);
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
