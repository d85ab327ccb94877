// The CSV dialect's pure pieces: the line reader at every buffer size, record assembly and
// field splitting, with the byte kernels at the processor's own level.
#include "csv_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "test_support.h"

namespace rowpeek {
namespace {

using testing::TempDir;
using testing::visible;

using namespace std::string_literals;

// The byte kernels at the processor's own level; tests/kernels_test.cpp runs each level.
const simd_level LEVEL = detect_simd_level();

// ---------------------------------------------------------------------------------------------
// Line reader

struct read_result {
    // Compared along with the text, so a bad line and an empty good line, which both carry an
    // empty text, still count as different.
    line_status status;
    std::uint64_t index;
    std::string text;

    // The member-by-member comparison is what lets EXPECT_EQ compare whole vectors of lines in one
    // step.
    bool operator==(const read_result&) const = default;
};

// GoogleTest finds this by argument lookup and uses it to print a mismatch; without it a failed
// comparison would show raw bytes.
void PrintTo(const read_result& r, std::ostream* os) {
    // Indexed by the numeric value of the status, so the names must stand in the order of the
    // enumerators of `line_status`; a new enumerator needs its name at the same place, or the
    // lookup mislabels or runs past the array.
    const char* names[] = {"line",       "end",          "bad_utf8", "unfinished_character",
                           "read_error", "out_of_memory"};
    *os << names[static_cast<int>(r.status)] << "#" << r.index << " \"" << visible(r.text) << "\"";
}

read_result line(std::uint64_t index, std::string text) {
    return {line_status::line, index, std::move(text)};
}

// The text is empty because `read_all` drops the text of a line that is not handed out as `line`;
// an expected value with bytes in it could not match.
read_result bad(std::uint64_t index) {
    return {line_status::bad_utf8, index, ""};
}

read_result cut(std::uint64_t index) {
    return {line_status::unfinished_character, index, ""};
}

// Reads the whole file; stops at the end or at a read error. The text of a bad line is not
// kept, only its place.
std::vector<read_result> read_all(const std::string& path, std::size_t block_size) {
    line_reader reader;
    const open_result opened = open_line_reader(reader, path, LEVEL, block_size);
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a function
    // that returns a vector cannot do.
    EXPECT_EQ(opened.status, open_status::opened) << path;
    std::vector<read_result> lines;
    for (;;) {
        const physical_line l = read_line(reader);
        if (l.status == line_status::end) break;
        // The text is copied into a string of its own, so the result stays valid after the reader
        // has moved on and been closed.
        lines.push_back({l.status, l.index,
                         l.status == line_status::line ? std::string(l.text) : std::string()});
        // The push comes before this test, so a read error is itself the last entry of the result.
        // The cap on the count stops a reader that does not reach its end; the check after the
        // loop then fails instead of the test hanging.
        if (l.status == line_status::read_error || lines.size() > 100000) break;
    }
    // The end stays the end.
    EXPECT_EQ(read_line(reader).status, line_status::end);
    close_line_reader(reader);
    return lines;
}

// Block sizes that make line feeds, CR LF pairs and multi-byte characters straddle every
// boundary, and the default.
constexpr std::size_t kBlockSizes[] = {1, 2, 3, 7, DEFAULT_BLOCK_SIZE};

TEST(LineReader, TableAtEveryBlockSize) {
    // The expected lines are given once per case and hold for each block size, since the size of
    // the reads must not show in the result.
    struct Case {
        std::string bytes;
        std::vector<read_result> lines;
        const char* why;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"", {}, "an empty file yields no line"},
        {"a\nb\n", {line(0, "a"), line(1, "b")}, "LF ends"},
        {"a\r\nb\r\n", {line(0, "a"), line(1, "b")}, "CR LF ends give the same lines"},
        {"a\n", {line(0, "a")}, "a final LF is not followed by an empty line"},
        {"a", {line(0, "a")}, "a last line without LF"},
        {"a\nb", {line(0, "a"), line(1, "b")}, "a last line without LF after others"},
        {"a\nb\r", {line(0, "a"), line(1, "b\r")}, "a CR at the end of a last line stays"},
        {"\r", {line(0, "\r")}, "a file of one CR"},
        {"a\rb\n", {line(0, "a\rb")}, "a CR inside a line stays"},
        {"a\r\rb\r\n", {line(0, "a\r\rb")}, "CRs not before the LF stay"},
        {"a\r\r\n", {line(0, "a\r")}, "of two CRs before LF only the second goes"},
        {"\r\r\n", {line(0, "\r")}, "a line of two CRs keeps one"},
        {"\rx\n", {line(0, "\rx")}, "a CR at the start of a line stays"},
        {"\n", {line(0, "")}, "one empty line"},
        {"\r\n", {line(0, "")}, "a line of only CR LF is empty"},
        {"\n\n\n", {line(0, ""), line(1, ""), line(2, "")}, "three empty lines"},
        {"\r\n\r\nx\r\n", {line(0, ""), line(1, ""), line(2, "x")}, "empty CR LF lines"},
        {"\nx", {line(0, ""), line(1, "x")}, "an empty first line"},
        {bom + "id,name\n1,2\n", {line(0, bom + "id,name"), line(1, "1,2")}, "the BOM stays"},
        {bom, {line(0, bom)}, "a file of only a BOM"},
        {"a\0b\n\0\n"s, {line(0, "a\0b"s), line(1, "\0"s)}, "NUL is data"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n\xC3\xA9,\xC3\xBC\n\xF0\x9D\x84\x9E\r\n",
         {line(0, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), line(1, "\xC3\xA9,\xC3\xBC"),
          line(2, "\xF0\x9D\x84\x9E")},
         "multi-byte characters across blocks"},
        {"ok\n\xFF bad\nnext\n",
         {line(0, "ok"), bad(1), line(2, "next")},
         "a bad line takes its index and the next line still reads"},
        {"\x82\xA0\r\n\x82\xA2\r\nok\r\n",
         {bad(0), bad(1), line(2, "ok")},
         "Shift-JIS lines, one failure each"},
        {"\xE3\x81\nx\n", {bad(0), line(1, "x")}, "a sequence cut by the line end"},
        {"\xE3\x81\r\n", {bad(0)}, "a sequence cut by the CR LF"},
        // Only the end of the file can cut a character short without it being an error of
        // the encoding: another program may still be writing the rest.
        {"x\n\xE3\x81", {line(0, "x"), cut(1)}, "a sequence cut by the end of the file"},
        {"\xF0\x9F", {cut(0)}, "a four-byte sequence cut after two"},
        {"a\xE3", {cut(0)}, "a lead byte alone at the very end"},
        {"x\n\xE3\x81\xFF", {line(0, "x"), bad(1)}, "a last line bad before its end"},
        {"x\n\xE0\x80", {line(0, "x"), bad(1)}, "no character starts E0 80"},
        {"x\n\x82", {line(0, "x"), bad(1)}, "a continuation byte alone at the end"},
        {"\xC0\x80\n", {bad(0)}, "an overlong NUL"},
        {"\xED\xA0\x80\n", {bad(0)}, "a surrogate"},
    };
    TempDir dir;
    // Gives each case a file name of its own, so a file left in the directory tells which case it
    // belongs to.
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir.write("case" + std::to_string(n++) + ".csv", c.bytes);
        for (const std::size_t block : kBlockSizes) {
            EXPECT_EQ(read_all(path, block), c.lines)
                << visible(c.bytes) << " with blocks of " << block << ": " << c.why;
        }
    }
}

// A file with CR LF ends reads exactly like the same file with LF ends.
TEST(LineReader, CrLfAndLfFilesGiveTheSameLines) {
    // Holds an empty line inside quotes, another one between records, multi-byte characters and a
    // last line without a line feed. The reader knows nothing of quotes, so this makes seven
    // physical lines.
    const std::string text =
        "id,name,comment\n1,\"tanaka\",\"multi\n\nline\"\n\n\xE6\x97\xA5,\xC3\xA9,x\nlast";
    std::string crlf;
    for (const char c : text) {
        // The CR goes in before the line feed is copied. "last" has no line feed and so gets no
        // CR, which keeps the two files equal line for line.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    TempDir dir;
    const std::string lf_path = dir.write("lf.csv", text);
    const std::string crlf_path = dir.write("crlf.csv", crlf);
    const std::vector<read_result> expected = read_all(lf_path, DEFAULT_BLOCK_SIZE);
    // The reference comes from the reader itself, so its size is checked against a count made by
    // hand; a fault that shortened both files alike would otherwise pass.
    ASSERT_EQ(expected.size(), 7u);
    for (const std::size_t block : kBlockSizes) {
        EXPECT_EQ(read_all(lf_path, block), expected) << block;
        EXPECT_EQ(read_all(crlf_path, block), expected) << block;
    }
}

// A line longer than the block makes the buffer grow; the lines around it are unharmed.
TEST(LineReader, LinesLongerThanTheBlock) {
    std::string long_line;
    // The running number makes the pieces differ, so a block copied to the wrong place or twice
    // changes the text. Ten pieces of 5 bytes, ninety of 6 and 630 of 7 make exactly 5000 bytes,
    // more than the 4096 of the largest fixed block size below.
    for (int i = 0; long_line.size() < 5000; ++i) long_line += "\xE6\x97\xA5," + std::to_string(i);
    // The long line comes twice: once ended by CR LF with a short line behind it, which must come
    // out right from the grown buffer, and once as a last line that ends with the file.
    const std::string bytes = "short\r\n" + long_line + "\r\nafter\n" + long_line;
    TempDir dir;
    const std::string path = dir.write("long.csv", bytes);
    const std::vector<read_result> expected = {line(0, "short"), line(1, long_line),
                                               line(2, "after"), line(3, long_line)};
    for (const std::size_t block :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}, DEFAULT_BLOCK_SIZE}) {
        EXPECT_EQ(read_all(path, block), expected) << block;
    }
}

TEST(LineReader, LineLongerThanTheDefaultBlock) {
    // The odd 123 bytes make the line run over two full blocks into a further one and keep its
    // length from being a multiple of the block size.
    const std::string big(DEFAULT_BLOCK_SIZE * 2 + 123, 'x');
    TempDir dir;
    const std::string path = dir.write("big.csv", "a\n" + big + "\r\nb\n");
    const std::vector<read_result> lines = read_all(path, DEFAULT_BLOCK_SIZE);
    // The checks below index the vector, so a wrong count has to stop the test here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], line(0, "a"));
    // Compared ahead of the full text, so that a lost or doubled block shows as a plain difference
    // in length.
    EXPECT_EQ(lines[1].text.size(), big.size());
    EXPECT_EQ(lines[1], line(1, big));
    EXPECT_EQ(lines[2], line(2, "b"));
}

// Every line stands as far into its 64 bytes of memory as into its 64 bytes of the file, also
// after the buffer has grown for a long line: each read then lands where the kernel copies
// from the page cache at full speed.
TEST(LineReader, LinesStandInMemoryAsInTheFile) {
    std::string bytes;
    // 37 and 301 have no common factor, so the lengths run through all values from 0 to 300 before
    // they repeat: 0, 37, 74 and so on up to 296, then 32. The line starts therefore fall on many
    // different places within 64 bytes.
    for (int i = 0; i < 3000; ++i)
        bytes += std::string(static_cast<std::size_t>(i * 37 % 301), 'x') + "\n";
    // Longer than the two fixed block sizes below, so the buffer has to grow late in the file, and
    // "last" shows whether the placement survives it.
    bytes += std::string(20000, 'y') + "\nlast\n";
    TempDir dir;
    const std::string path = dir.write("placed.csv", bytes);
    for (const std::size_t block : {std::size_t{100}, std::size_t{4096}, DEFAULT_BLOCK_SIZE}) {
        line_reader reader;
        ASSERT_EQ(open_line_reader(reader, path, LEVEL, block).status, open_status::opened);
        std::size_t lines = 0;
        // The step reads the next line and then counts the one just checked. The loop stops at
        // whatever status is not `line`, so a bad line or a read error ends it early and shows up
        // as a count below 3002.
        for (physical_line l = read_line(reader); l.status == line_status::line;
             l = read_line(reader), ++lines) {
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(l.text.data()) % 64, l.offset % 64)
                << "line " << l.index << " with blocks of " << block;
        }
        // The 3000 lines from the loop, the long one and "last". Without this count a reader that
        // stopped at once would pass, as the check inside the loop would not have run.
        EXPECT_EQ(lines, 3002u) << block;
        close_line_reader(reader);
    }
}

// Without validation a bad line comes as a line, so a pass can go over it.
TEST(LineReader, UncheckedLinesAreHandedOutAsTheyAre) {
    TempDir dir;
    const std::string path = dir.write("sjis.csv", "\x82\xA0\r\nok\n");
    line_reader reader;
    // The first line takes four bytes with its CR LF, one more than the block of three, so the
    // unchecked path is also tested on a line that does not fit in one block.
    ASSERT_EQ(open_line_reader(reader, path, LEVEL, 3).status, open_status::opened);
    // The second argument turns the check off for this call alone. The same bytes read with the
    // check give `bad_utf8`, as the Shift-JIS case in the table shows.
    const physical_line first = read_line(reader, false);
    EXPECT_EQ(first.status, line_status::line);
    EXPECT_EQ(first.index, 0u);
    // Leaving out the check does not change how the line end is taken off: CR and LF are both
    // gone.
    EXPECT_EQ(first.text, "\x82\xA0");
    // Back to a checked read on the same reader, which must carry on at the next line with the
    // next index.
    const physical_line second = read_line(reader);
    EXPECT_EQ(second.status, line_status::line);
    EXPECT_EQ(second.index, 1u);
    EXPECT_EQ(second.text, "ok");
    close_line_reader(reader);
}

// The first line that `read_line` hands out as `bad_utf8` from line `from` on: the reference
// for what `find_line_not_utf8_ahead` names.
line_position first_bad_line(const std::string& path, std::uint64_t from) {
    // A reader of its own, started at the top of the file, so the position of the reader under
    // test is not touched.
    line_reader reader;
    EXPECT_EQ(open_line_reader(reader, path, LEVEL).status, open_status::opened);
    for (;;) {
        const physical_line l = read_line(reader);
        // An empty position means that no such line exists; the callers look at `found` before the
        // other members.
        if (l.status == line_status::end) return {};
        // Bad lines before `from` are read and passed over. A line reported as
        // `unfinished_character` does not match either, so a file cut in the middle of a character
        // gives no position.
        if (l.status == line_status::bad_utf8 && l.index >= from) return {true, l.index, l.offset};
    }
}

// Whatever part of the file the block read holds, a line named as not UTF-8 is the one
// `read_line` fails on, and with the whole file read one is named whenever there is one.
TEST(LineReader, NamesTheFirstLineNotUtf8AheadAsReadLineWillHandItOut) {
    struct ahead_case {
        const char* what;
        std::string bytes;
        std::uint64_t handed_out;  // lines read before the look
        bool bad_ahead;            // a line after those is not UTF-8
    };
    const ahead_case cases[] = {
        {"the line after the first", "id,name\n\xFF\n", 1, true},
        {"a later line, CR LF", "id\r\n1\r\n2,\x82\xA0\r\n3\r\n", 1, true},
        {"after an empty line and a header over two lines",
         "\nid,\"long\nname\"\n1\n\x93"
         "c\n",
         3, true},
        {"a character cut before its line feed", "id\n1,\xE7\x94\n", 1, true},
        {"a last line bad before the character cut at its end", "id\n1,\xFF\xE7\x94", 1, true},
        // The file was cut there, or is still being written: no fault of the encoding.
        {"a last line cut in the middle of a character", "id\n1,a\n2,\xE7\x94", 1, false},
        {"UTF-8 throughout", "id\n1,\xE7\x94\xB0\n", 1, false},
        {"nothing after", "id\n", 1, false},
        {"lines handed out are not looked at again", "id\n\xFF\n2\n\xFE\n", 2, true},
    };
    TempDir dir;
    int n = 0;
    for (const ahead_case& c : cases) {
        const std::string path = dir.write("ahead" + std::to_string(n++) + ".csv", c.bytes);
        const line_position expected = first_bad_line(path, c.handed_out);
        // Holds the reference against the value written by hand in the table before anything is
        // compared with it.
        ASSERT_EQ(expected.found, c.bad_ahead) << c.what;
        for (const std::size_t block : kBlockSizes) {
            SCOPED_TRACE(std::string(c.what) + " with blocks of " + std::to_string(block));
            line_reader reader;
            ASSERT_EQ(open_line_reader(reader, path, LEVEL, block).status, open_status::opened);
            // The statuses are ignored on purpose: in the last case one of the lines handed out is
            // itself bad, and it still counts as read.
            for (std::uint64_t i = 0; i < c.handed_out; ++i) read_line(reader);
            const line_position found = find_line_not_utf8_ahead(reader);
            // With a small block the bad line may not have been read in yet, so finding nothing is
            // accepted there. The default block holds these short files whole, and then the answer
            // must agree with the table in both directions.
            if (block == DEFAULT_BLOCK_SIZE) {
                EXPECT_EQ(found.found, c.bad_ahead);
            }
            // Naming no line may be excused by the block size, naming the wrong one may not, so
            // index and offset are compared for each block size.
            if (found.found) {
                EXPECT_EQ(found.index, expected.index);
                EXPECT_EQ(found.offset, expected.offset);
            }
        }
    }
}

TEST(LineReader, OpenFailures) {
    TempDir dir;
    line_reader reader;
    // The file is written so that its directory surely exists; the added suffix makes a name that
    // was not created, and the failure can only be about the file itself.
    const open_result missing = open_line_reader(reader, dir.write("x.csv", "") + ".gone", LEVEL);
    EXPECT_EQ(missing.status, open_status::cannot_open);
    EXPECT_EQ(missing.error_number, ENOENT);

    // A directory opens and fails at its first read.
    const std::string directory = (std::filesystem::temp_directory_path()).string();
    // The reader whose opening has just failed is used again here, so a failed open must leave it
    // fit for another one.
    ASSERT_EQ(open_line_reader(reader, directory, LEVEL).status, open_status::opened);
    const physical_line first = read_line(reader);
    EXPECT_EQ(first.status, line_status::read_error);
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.error_number, EISDIR);
    // After a read error the next call gives the end, so a loop that runs until `end` terminates;
    // `read_all` relies on the same rule.
    EXPECT_EQ(read_line(reader).status, line_status::end);
    close_line_reader(reader);
}

// ---------------------------------------------------------------------------------------------
// Record assembly

struct assembly {
    // Holds the finished records alone. One that is still open after the last line is not in here
    // and shows only as `idle_at_end` being false.
    std::vector<std::string> records;
    std::vector<bool> completed;  // what push_line answered for each line
    bool idle_at_end;
};

// Plays the part of the caller: it pushes each physical line with its index and takes the record
// out as soon as `push_line` answers true, before the next line goes in.
assembly assemble(const std::vector<std::string>& lines, std::string_view join) {
    record_assembler a = make_record_assembler(join, LEVEL);
    assembly result;
    // Starts with text in it, so that a `take_record` which appended instead of replacing would
    // spoil the first record.
    std::string record = "left over from before";
    std::uint64_t index = 0;
    for (const std::string& l : lines) {
        const bool complete = push_line(a, l, index++);
        result.completed.push_back(complete);
        if (complete) {
            take_record(a, record);
            EXPECT_TRUE(is_idle(a)) << "take_record leaves the assembler idle";
            // These two look at the assembler's own members, because a counter or a text left
            // behind would change how the next line is judged, and that might not show in the
            // record just taken.
            EXPECT_EQ(a.yomikomi_suu, 0);
            EXPECT_TRUE(a.line_original.empty());
            result.records.push_back(record);
        }
    }
    // Tells a text that ended between records from one that ended inside a quoted field.
    result.idle_at_end = is_idle(a);
    return result;
}

std::vector<std::string> fields_of(std::string_view record) {
    // The views point into `record`, so they are copied into strings before they leave this
    // function.
    std::vector<std::string_view> views;
    line_items(record, views, LEVEL);
    return {views.begin(), views.end()};
}

TEST(RecordAssembly, QuotedFieldOverTwoLinesKeepsTheJoinText) {
    // Each line has one quote: the first leaves the record open, the second closes it. The comma
    // before the opening quote is what makes the field count as quoted when it is split
    // afterwards.
    const std::vector<std::string> lines = {"1,\"abc", "def\",x"};
    const assembly data = assemble(lines, DATA_JOIN);
    EXPECT_EQ(data.completed, (std::vector<bool>{false, true}));
    ASSERT_EQ(data.records.size(), 1u);
    // The join text stands for the line break: a line feed and four spaces with DATA_JOIN, a line
    // feed and two spaces with TITLE_JOIN below. It becomes part of the field's value.
    EXPECT_EQ(data.records[0], "1,\"abc\n    def\",x");
    EXPECT_EQ(fields_of(data.records[0]), (std::vector<std::string>{"1", "abc\n    def", "x"}));
    EXPECT_TRUE(data.idle_at_end);

    const assembly header = assemble(lines, TITLE_JOIN);
    ASSERT_EQ(header.records.size(), 1u);
    EXPECT_EQ(header.records[0], "1,\"abc\n  def\",x");
    EXPECT_EQ(fields_of(header.records[0]), (std::vector<std::string>{"1", "abc\n  def", "x"}));
}

TEST(RecordAssembly, EmptyLineInsideAnOpenRecordAddsAJoinText) {
    const assembly data = assemble({"1,\"abc", "", "def\",x"}, DATA_JOIN);
    EXPECT_EQ(data.completed, (std::vector<bool>{false, false, true}));
    ASSERT_EQ(data.records.size(), 1u);
    // The empty line adds no text of its own, only another join, so two of them stand in a row:
    // one before the empty line and one before the line after it.
    EXPECT_EQ(data.records[0], "1,\"abc\n    \n    def\",x");
    EXPECT_EQ(fields_of(data.records[0])[1], "abc\n    \n    def");

    const assembly header = assemble({"1,\"abc", "", "def\",x"}, TITLE_JOIN);
    ASSERT_EQ(header.records.size(), 1u);
    EXPECT_EQ(header.records[0], "1,\"abc\n  \n  def\",x");
}

// An empty line between records opens nothing: the records after it are read as they stand
// instead of being swallowed as continuation lines.
TEST(RecordAssembly, EmptyLineBetweenRecordsIsPassedOver) {
    const assembly a = assemble({"a,b", "", "c,d", "e,f"}, DATA_JOIN);
    EXPECT_EQ(a.records, (std::vector<std::string>{"a,b", "c,d", "e,f"}));
    // The false for the empty line means that no record is ready, not that one is open. The true
    // after it shows that "c,d" was taken as a first line.
    EXPECT_EQ(a.completed, (std::vector<bool>{true, false, true, true}));
    EXPECT_TRUE(a.idle_at_end);
}

TEST(RecordAssembly, EmptyLinesAtTheTopAndAfterTheHeaderArePassedOver) {
    const assembly top = assemble({"", "", "id,name", "", "1,tanaka", "2,sato"}, TITLE_JOIN);
    EXPECT_EQ(top.records, (std::vector<std::string>{"id,name", "1,tanaka", "2,sato"}));
    EXPECT_TRUE(top.idle_at_end);

    const assembly only_empty = assemble({"", "", ""}, DATA_JOIN);
    EXPECT_TRUE(only_empty.records.empty());
    EXPECT_TRUE(only_empty.idle_at_end);
}

TEST(RecordAssembly, LineOfSpacesIsACompleteRecord) {
    const assembly a = assemble({"   "}, DATA_JOIN);
    // Only a line without any bytes is passed over. Three spaces are text, and since they hold no
    // quote the record is complete at once.
    ASSERT_EQ(a.records, (std::vector<std::string>{"   "}));
    EXPECT_EQ(fields_of(a.records[0]), (std::vector<std::string>{"   "}));
}

// The quotes are counted per physical line, not in the assembled text.
TEST(RecordAssembly, QuotesAreCountedPerLine) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<bool> completed;
        const char* why;
    };
    const Case cases[] = {
        {{"a,\"b\",c"}, {true}, "two quotes on a first line: complete"},
        {{"a,\"b"}, {false}, "one quote on a first line: open"},
        {{"\"a\",\"b"}, {false}, "three quotes on a first line: open"},
        {{"a,\"b", "c", "d\""}, {false, false, true}, "no quote continues, one closes"},
        {{"a,\"b", "c\"\"d", "e\""}, {false, false, true}, "two quotes on a continuation continue"},
        {{"a,\"b", "c\"\"\"", "x"}, {false, true, true}, "three quotes on a continuation close"},
        {{"a,\"b", "\"", "\"", "\""}, {false, true, false, true}, "lone quotes"},
        {{"a,\"b", "   ", "\""}, {false, false, true}, "spaces on a continuation"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(assemble(c.lines, DATA_JOIN).completed, c.completed) << c.why;
    }
}

// The counter is only tested for zero; after hundreds of increments it must still not be zero,
// or the next line without quotes would end the record early.
TEST(RecordAssembly, CounterNeverWrapsBackToZero) {
    for (const bool empty_lines : {false, true}) {
        std::vector<std::string> lines = {"1,\"opened"};
        // 300 is more than the 256 values of an eight-bit counter, so one of that width that
        // simply counted up would pass through zero on the way.
        for (int i = 0; i < 300; ++i) {
            // Empty lines and lines without quotes are run separately, since both have to leave an
            // open record open however many of them come.
            lines.push_back(empty_lines ? "" : "no quotes " + std::to_string(i));
        }
        lines.push_back("closed\",x");
        lines.push_back("2,y");
        const assembly a = assemble(lines, DATA_JOIN);
        ASSERT_EQ(a.records.size(), 2u) << (empty_lines ? "empty lines" : "lines without quotes");
        EXPECT_TRUE(a.records[0].starts_with("1,\"opened\n    "));
        EXPECT_TRUE(a.records[0].ends_with("\n    closed\",x"));
        std::size_t joins = 0;
        for (std::size_t at = a.records[0].find(DATA_JOIN); at != std::string::npos;
             at = a.records[0].find(DATA_JOIN, at + 1)) {
            ++joins;
        }
        // The first record is made of 302 lines, the opening one, the 300 in between and the
        // closing one, with a join between each two neighbours.
        EXPECT_EQ(joins, 301u);
        EXPECT_EQ(a.records[1], "2,y");
        // Leaves out the last two answers, for the closing line and for "2,y". Those are known to
        // be true, because two records came out.
        for (std::size_t i = 0; i + 2 < a.completed.size(); ++i) {
            EXPECT_FALSE(a.completed[i]) << "line " << i;
        }
    }
}

TEST(RecordAssembly, CounterIsNonZeroAfter300IncompleteLines) {
    record_assembler a = make_record_assembler(DATA_JOIN, LEVEL);
    EXPECT_FALSE(push_line(a, "\"", 0));
    for (int i = 0; i < 300; ++i) {
        EXPECT_FALSE(push_line(a, "x", 1 + i));
        // Reads the counter itself after each line, which finds the exact line where it would
        // reach zero. The opening quote is the first line, so after the step with i = 0 two lines
        // have been pushed.
        EXPECT_NE(a.yomikomi_suu, 0) << "after " << i + 2 << " lines";
    }
    EXPECT_TRUE(push_line(a, "\"", 301));
    std::string record;
    take_record(a, record);
    EXPECT_TRUE(is_idle(a));
    // A line without quotes is complete only as a first line, so this shows that the long count
    // has left nothing behind.
    EXPECT_TRUE(push_line(a, "next", 302));
}

TEST(RecordAssembly, TakeRecordReplacesTheCallersTextAndLeavesTheAssemblerIdle) {
    record_assembler a = make_record_assembler(DATA_JOIN, LEVEL);
    std::string record = "old text";
    ASSERT_FALSE(push_line(a, "x,\"a", 0));
    ASSERT_TRUE(push_line(a, "b\"", 1));
    take_record(a, record);
    EXPECT_EQ(record, "x,\"a\n    b\"");
    EXPECT_TRUE(is_idle(a));
    // The second record is shorter than the one still in `record`, so remains of the earlier text
    // would be seen.
    ASSERT_TRUE(push_line(a, "y", 2));
    take_record(a, record);
    EXPECT_EQ(record, "y");
    EXPECT_TRUE(is_idle(a));
}

// The reader and the assembler together: a CR LF file assembles like its LF twin, and a line
// that is only CR LF is an empty line.
TEST(RecordAssembly, FromAFileAtEveryBlockSize) {
    // The last line ends in a CR without a line feed. That CR is data and stays in both versions
    // of the file, while the ones the loop below adds before line feeds must vanish.
    const std::string lf = "id,memo\n\n1,\"two\n\nlines\"\n2,\xE6\x97\xA5\xE6\x9C\xAC\n3,end\r";
    std::string crlf;
    for (const char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Both empty lines of the file are at work here: the one after the header leaves no trace, the
    // one inside the quotes gives a second join.
    const std::vector<std::string> expected = {"id,memo", "1,\"two\n    \n    lines\"",
                                               "2,\xE6\x97\xA5\xE6\x9C\xAC", "3,end\r"};
    TempDir dir;
    for (const std::string& bytes : {lf, crlf}) {
        const std::string path = dir.write("file.csv", bytes);
        for (const std::size_t block : kBlockSizes) {
            std::vector<std::string> lines;
            // Only the text is handed on, so a line with a failed status would arrive as an empty
            // one; the bytes of this file are all well-formed, so a mistake there changes the
            // records and is noticed.
            for (const read_result& r : read_all(path, block)) lines.push_back(r.text);
            EXPECT_EQ(assemble(lines, DATA_JOIN).records, expected)
                << visible(bytes) << " with blocks of " << block;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// line_items

TEST(LineItems, Table) {
    struct Case {
        std::string record;
        std::vector<std::string> fields;
        const char* why;
    };
    // A trace of 1,"x,"y",2 shows the rules: the first comma stands before a quote and opens a
    // quoted field; the comma after x also stands before a quote and so separates although the
    // field is open; the last one follows a quote, separates and closes. The pieces are 1, "x, "y"
    // and 2, and only "y" has a quote at both ends to lose.
    const Case cases[] = {
        {"a,b,c", {"a", "b", "c"}, "plain fields"},
        {"abc", {"abc"}, "no comma"},
        {"", {""}, "empty text is one empty field"},
        {"a,", {"a", ""}, "trailing comma"},
        {",a", {"", "a"}, "leading comma"},
        {",", {"", ""}, "a single comma"},
        {"a,,b", {"a", "", "b"}, "empty middle field"},
        {"a,\"x,y\",c", {"a", "x,y", "c"}, "quoted field keeps its comma"},
        {"\"x,y\",c", {"\"x", "y\"", "c"}, "no comma opens a quoted first field"},
        {"\"x\",\"y\"", {"x", "y"}, "a quoted first field still loses its quotes"},
        {"\"abc\"", {"abc"}, "quotes around the whole record"},
        {"a, \"x,y\",c", {"a", " \"x", "y\"", "c"}, "a space before the quote"},
        {"a,\"\",c", {"a", "", "c"}, "empty quoted field"},
        {"a,\"He said \"\"hi\"\"\",b", {"a", "He said \"\"hi\"\"", "b"}, "doubled quotes stay"},
        {"a,\"p\",\"q,r\"", {"a", "p", "q,r"}, "quoted fields in a row"},
        {"1,\"x,\"y\",2", {"1", "\"x", "y", "2"}, "comma before a quote separates inside"},
        {"1,\"a\"\",b\",2", {"1", "a\"", "b\"", "2"}, "comma after a doubled quote separates"},
        {"a,\"b", {"a", "\"b"}, "quote never closed"},
        {"a,\"", {"a", "\""}, "a lone quote stays a quote"},
        {"\"", {"\""}, "a record of one quote"},
        {"\",a", {"\"", "a"}, "a lone quote first"},
        {"\"\"", {""}, "two quotes make an empty field"},
        {"a,b ,  c ", {"a", "b ", "  c "}, "spaces stay"},
        {"a\"b\"c,d", {"a\"b\"c", "d"}, "quotes inside a field mean nothing"},
        {"a,\"b\nc\",d", {"a", "b\nc", "d"}, "a line feed inside a quoted field"},
        {"\xE6\x97\xA5,\"\xE6\x9C\xAC,\xE8\xAA\x9E\"",
         {"\xE6\x97\xA5", "\xE6\x9C\xAC,\xE8\xAA\x9E"},
         "multi-byte fields"},
        {"\xEF\xBB\xBF\"id\",name", {"\xEF\xBB\xBF\"id\"", "name"}, "a BOM protects the quotes"},
        {"a\0b,c"s, {"a\0b"s, "c"}, "NUL is data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fields_of(c.record), c.fields) << visible(c.record) << ": " << c.why;
    }
}

// The number in the name shows at once by how many places a field has been shifted.
std::string field_name(int i) {
    std::string name = "f";
    name += std::to_string(i);
    return name;
}

std::string numbered_fields(int count) {
    std::string record;
    for (int i = 0; i < count; ++i) {
        if (i > 0) record += ',';
        record += field_name(i);
    }
    return record;
}

TEST(LineItems, FiftySeparatorsGiveFiftyOneFields) {
    // Fifty is the most separators that are acted on, so this is the largest record that is still
    // split completely.
    EXPECT_EQ(fields_of(std::string(50, ',')), std::vector<std::string>(51, ""));

    const std::vector<std::string> fields = fields_of(numbered_fields(51));
    ASSERT_EQ(fields.size(), 51u);
    for (int i = 0; i < 51; ++i) EXPECT_EQ(fields[i], field_name(i));

    // Commas inside a quoted field are not separators and do not count.
    const std::vector<std::string> quoted = fields_of("\"a\",\"x,y,z\"," + numbered_fields(49));
    ASSERT_EQ(quoted.size(), 51u);
    EXPECT_EQ(quoted[1], "x,y,z");
    EXPECT_EQ(quoted[50], "f48");
}

TEST(LineItems, TextAfterTheFiftiethSeparatorStaysInTheLastField) {
    // 61 names have 60 commas, ten more than are acted on.
    const std::vector<std::string> fields = fields_of(numbered_fields(61));
    ASSERT_EQ(fields.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(fields[i], field_name(i));
    std::string rest = "f50";
    for (int i = 51; i <= 60; ++i) {
        rest += ',';
        rest += field_name(i);
    }
    EXPECT_EQ(fields[50], rest);

    // The first fifty commas give fifty empty fields, and the ten left over are the text of the
    // last one.
    EXPECT_EQ(fields_of(std::string(60, ',')).back(), std::string(10, ','));
}

TEST(LineItems, ReplacesTheCallersFields) {
    // More entries than the result has, so a split that only overwrote or appended would leave
    // some of them.
    std::vector<std::string_view> item = {"stale", "fields", "from", "before"};
    line_items("x", item, LEVEL);
    EXPECT_EQ(item, (std::vector<std::string_view>{"x"}));
}

// Puts fields back together: each field follows the previous one's comma, either as it stood
// or with the quotes that were taken off it. True when some choice of quotes gives `text`.
bool rebuilds(std::string_view text, const std::vector<std::string_view>& fields) {
    // done[(k, at)]: field k cannot start at `at`.
    std::map<std::pair<std::size_t, std::size_t>, bool> failed;
    // A lambda cannot name itself inside its own initialiser, so it gets itself as the parameter
    // `self`. It answers whether the fields from `k` on can be laid over the text from `at` to its
    // end.
    const auto from = [&](auto& self, std::size_t k, std::size_t at) -> bool {
        // A place that has failed once is not tried again. Without this the two ways of reading
        // each field could multiply over a long record.
        if (failed.count({k, at})) return false;
        const std::string_view f = fields[k];
        const bool last = k + 1 == fields.size();
        // The last field has to end exactly with the text; another one must be followed by a
        // comma, and the next field starts behind it. As `end` is below the size there, `at` is at
        // most the size, which `substr` accepts.
        const auto rest_fits = [&](std::size_t end) {
            if (last) return end == text.size();
            return end < text.size() && text[end] == ',' && self(self, k + 1, end + 1);
        };
        bool ok = text.substr(at, f.size()) == f && rest_fits(at + f.size());
        // Tried when the plain reading fails. The length is tested first, so the two quote
        // positions are inside the text. For a,"b" the field b starts at 2, the plain reading
        // meets a quote, and the quoted one ends at 2 + 1 + 2 = 5, the end of the text.
        if (!ok && at + f.size() + 2 <= text.size() && text[at] == '"' &&
            text.substr(at + 1, f.size()) == f && text[at + 1 + f.size()] == '"') {
            ok = rest_fits(at + f.size() + 2);
        }
        // Successes need no entry, because the first one ends the whole search.
        if (!ok) failed[{k, at}] = true;
        return ok;
    };
    // An empty list is refused before the lambda can index it; even an empty text has one empty
    // field.
    return !fields.empty() && from(from, 0, 0);
}

// The splitting rules written out once more, straight from the scan's rule list, to compare
// with on random text.
std::vector<std::string> split_by_rules(std::string_view text) {
    std::vector<std::size_t> comma;
    bool qte_on = false;
    // The scan stops once the table is full, so the commas after that stay in the last field.
    for (std::size_t i = 0; i < text.size() && comma.size() < FIELD_TABLE_SIZE; ++i) {
        if (text[i] != ',') continue;
        // This test has to come before the one for a quote in front of the comma. In "x","y,z" the
        // first comma has a quote on both sides and must leave the flag on; with the order
        // reversed it would be switched off and the comma in y,z would separate.
        if (i + 1 < text.size() && text[i + 1] == '"') {
            comma.push_back(i);
            qte_on = true;
        } else if (i > 0 && text[i - 1] == '"') {
            comma.push_back(i);
            // A quote before the comma ends the quoted field whether or not it was one of a
            // doubled pair.
            qte_on = false;
        } else if (!qte_on) {
            comma.push_back(i);
        }
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Runs one step past the last comma, since n separators make n + 1 fields, and the final field
    // ends with the text.
    for (std::size_t k = 0; k <= comma.size(); ++k) {
        const std::size_t end = k < comma.size() ? comma[k] : text.size();
        std::string s(text.substr(start, end - start));
        // The size test keeps a lone quote as it is: it is the front and the back at once, and
        // without the test the length would become 1 - 2.
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
        fields.push_back(s);
        // After the final field this lies one past the size, where `substr` would throw, but the
        // loop is over by then.
        start = end + 1;
    }
    return fields;
}

TEST(LineItems, RandomTextKeepsEveryByte) {
    // The fixed seed gives the same texts on each run with the same library, so a failure can be
    // repeated.
    std::mt19937 random(20210331);
    // Commas and quotes come up often, and the pieces that join the two reach the rules for
    // neighbouring characters far more than single random bytes would. The multi-byte pieces and
    // the join text check that other bytes pass through unchanged.
    const std::string pieces[] = {",",      ",",   ",",   "\"",       "\"",
                                  "a",      "b",   " ",   "\xC3\xA9", "\xE6\x97\xA5",
                                  "\n    ", ",\"", "\",", "\"\""};
    std::vector<std::string_view> fields;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        // Up to 30 pieces hold at most 30 commas, too few to fill the table of separators. One
        // text in ten may have up to 150 pieces, and those can go past the limit.
        const int length = std::uniform_int_distribution<int>(0, n % 10 == 0 ? 150 : 30)(random);
        for (int i = 0; i < length; ++i) {
            text += pieces[std::uniform_int_distribution<std::size_t>(
                0, std::size(pieces) - 1)(random)];
        }
        // `fields` is shared by all rounds, so entries left from the text before would be caught.
        // Its views point into `text` and are used only within the round.
        line_items(text, fields, LEVEL);
        ASSERT_GE(fields.size(), 1u) << visible(text);
        ASSERT_LE(fields.size(), FIELD_TABLE_SIZE + 1) << visible(text);
        // Checks that no byte is lost or added, but it accepts any division that fits; the
        // comparison with `split_by_rules` then settles where the cuts belong.
        ASSERT_TRUE(rebuilds(text, fields)) << visible(text);
        ASSERT_EQ(std::vector<std::string>(fields.begin(), fields.end()), split_by_rules(text))
            << visible(text);
    }
}

}  // namespace
}  // namespace rowpeek
