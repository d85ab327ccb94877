// The search pass passes over lines it can prove show nothing, and the byte kernels have vector
// versions. Both must give exactly what the plain line-by-line path gives, wherever the read
// blocks happen to end: inside a CR LF pair, inside a multi-byte character, inside a record.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "kernel_levels.h"
#include "search.h"
#include "test_support.h"
#include "unicode_tables.h"

namespace rowpeek {
namespace {

std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

int memory_file(const std::string& contents) {
    const int fd = ::memfd_create("rowpeek-test", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

struct pass_output {
    std::string screen;
    pass_result result;
};

pass_output run_pass(const run_state& condition, const pass_tuning& tuning,
                     const std::string& answers) {
    run_state run = condition;
    console io;
    io.in.fd = memory_file(answers);
    io.out.fd = memory_file("");
    pass_output output;
    output.result = search_pass(run, io, tuning);
    flush(io.out);
    output.screen = read_all(io.out.fd);
    ::close(io.in.fd);
    ::close(io.out.fd);
    return output;
}

// Pieces that exercise the dialect and the keyword look-ahead: quotes that open and close
// records, empty lines, CR LF, characters whose upper case is ASCII, and keywords.
const std::vector<std::string> PIECES = {
    "a",  "b",  "z",  "Z",    ",",   ",",      ",",    "\"", "\"", "\n",       "\n", "\n", "\n",
    "\r", " ",  "ß",  "SS",   "ss",  "ı",      "I",    "ﬁ",  "鷹", "司",       "é",  "É",  "ab",
    "zz", "AB", "x",  "\"\"", ",\"", "\",",    "ǰ",    "ﬀ",  "\t", "\xC2\x85", "東", "海", "林",
    "Ｓ", "ｓ", "Ｍ", "ｍ",   "３",  "東海林", "ｓＭ", "ﬃ",  "ǅ",  "Ǆ",        "s"};

std::string random_csv(std::mt19937& rng, bool with_bad_byte, bool long_file = false) {
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    // A long file spans several of the strides the look-ahead counts line feeds in.
    std::uniform_int_distribution<int> length(0, long_file ? 12000 : 600);
    // Sometimes the header spans lines, so the pass has more lines to skip before the data.
    std::string text =
        std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "h0,\"h\n\n1\",h2\r\n" : "h0,h1,h2\n";
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += PIECES[piece(rng)];
    // Past the header, which must stay readable for the pass to run at all.
    const std::size_t header = text.find('\n', text.find("h2")) + 1;
    if (with_bad_byte) text.insert(std::max(header, text.size() * 3 / 4), "\xFF");
    return text;
}

run_state random_condition(std::mt19937& rng, const std::string& path) {
    static const std::vector<std::string> keywords = {
        "z", "ZZ", "ab", "SS", "ß", "I", "FI", "鷹", "É", "J", "a,b", "\"", "A B", "FF", "鷹司",
        "X", "東海林", "ｓｍ", "ＳＭ", "Ｓ", "海林",
        // ASCII letters beside kanji, and a character whose sources break a run of kanji.
        "東s", "鷹ﬃ司", "ǆ東海"};
    std::uniform_int_distribution<std::size_t> pick(0, keywords.size() - 1);
    std::uniform_int_distribution<int> coin(0, 3);
    run_state run;
    run.filename = path;
    EXPECT_EQ(header_pass(run, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::none);
    run.input_title_no = static_cast<std::uint64_t>(coin(rng)) % 3;
    run.keyw1 = keywords[pick(rng)];
    run.keyw1_upper = to_upper(run.keyw1);
    if (coin(rng) == 0) {
        run.keyw2 = keywords[pick(rng)];
        run.keyw2_upper = to_upper(run.keyw2);
        run.keyw2_yes = true;
        run.key_and = coin(rng) < 2;
    }
    run.d_key = coin(rng) == 0 && coin(rng) == 0;
    return run;
}

TEST(FastPath, SearchPassMatchesLineByLineReading) {
    std::mt19937 rng(20261215);
    std::string dir = ::testing::TempDir() + "rowpeek-fast-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/fast_path.csv";
    const std::vector<std::size_t> block_sizes = {1, 2, 3, 7, 64, 4096, DEFAULT_BLOCK_SIZE};
    const std::vector<simd_level> levels = testing::processor_levels();
    for (int round = 0; round < 400; ++round) {
        const std::string csv = random_csv(rng, round % 10 == 9, round % 8 == 3);
        std::ofstream(path, std::ios::binary) << csv;
        const run_state condition = random_condition(rng, path);
        // The pager is answered "r" once, so later records are held and written in batches.
        const pass_output reference =
            run_pass(condition, {DEFAULT_BLOCK_SIZE, false, simd_level::plain}, "r\n");
        for (const std::size_t block : block_sizes) {
            for (const bool look_ahead : {false, true}) {
                // Each level of the byte kernels the processor runs, in turn.
                const simd_level level =
                    levels[(static_cast<std::size_t>(round) + block) % levels.size()];
                const pass_output fast = run_pass(condition, {block, look_ahead, level}, "r\n");
                SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                             (look_ahead ? ", look-ahead" : "") + ", kernels at level " +
                             testing::level_name(level));
                ASSERT_EQ(fast.screen, reference.screen) << "file:\n" << csv;
                EXPECT_EQ(fast.result.end, reference.result.end);
                EXPECT_EQ(fast.result.failure.kind, reference.result.failure.kind);
                EXPECT_EQ(fast.result.failure.line_index, reference.result.failure.line_index);
                EXPECT_EQ(fast.result.unfinished_first_line,
                          reference.result.unfinished_first_line);
                EXPECT_EQ(fast.result.unfinished_lines, reference.result.unfinished_lines);
            }
        }
    }
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

// Showing every record cuts and composes each record of one line in one pass over it. It must
// print what cutting with `line_items` and composing prints (the reference pass does exactly
// that), on random records, at every level and wherever the blocks end: records over several
// lines, empty lines, CR LF, quoted fields, more fields than titles and fewer.
TEST(FastPath, ShowingEveryRecordMatchesCuttingAndComposing) {
    std::mt19937 rng(1215);
    rowpeek::testing::TempDir dir;
    const std::vector<std::size_t> block_sizes = {1, 5, 64, 333, 4096};
    for (int round = 0; round < 300; ++round) {
        const std::string csv = random_csv(rng, round % 10 == 9);
        run_state condition;
        condition.filename = dir.write("all.csv", csv);
        ASSERT_EQ(header_pass(condition, detect_simd_level(), STDOUT_FILENO).failure.kind,
                  failure_kind::none);
        condition.d_key = true;
        const pass_output reference =
            run_pass(condition, {DEFAULT_BLOCK_SIZE, false, simd_level::plain}, "r\n");
        for (const simd_level level : testing::processor_levels()) {
            for (const std::size_t block : block_sizes) {
                const pass_output fast = run_pass(condition, {block, true, level}, "r\n");
                SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                             ", level " + testing::level_name(level));
                ASSERT_EQ(fast.screen, reference.screen) << "file:\n" << csv;
                EXPECT_EQ(fast.result.end, reference.result.end);
                EXPECT_EQ(fast.result.failure.kind, reference.result.failure.kind);
                EXPECT_EQ(fast.result.failure.line_index, reference.result.failure.line_index);
                EXPECT_EQ(fast.result.unfinished_lines, reference.result.unfinished_lines);
            }
        }
    }
}

// A write that fails ends the pass as a failed output, wherever it happens: at the end
// message, or when held records are written out after a block was read.
TEST(SearchPass, FailedOutputEndsThePass) {
    rowpeek::testing::TempDir dir;
    run_state run;
    run.filename = dir.write("people.csv", "id,name\n1,tanaka\n2,suzuki\n");
    ASSERT_EQ(header_pass(run, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::none);
    run.input_title_no = 1;
    run.keyw1 = "zz";
    run.keyw1_upper = "ZZ";
    for (const bool held : {false, true}) {
        console io;
        io.out.fd = -1;  // every write fails
        if (held) {
            // Records already held from earlier: written out once the first block is read.
            io.out.hold_lines = true;
            io.out.pending = "held record\n";
        }
        pass_tuning tuning;
        tuning.level = detect_simd_level();
        const pass_result result = search_pass(run, io, tuning);
        EXPECT_EQ(result.end, pass_end::failed) << held;
        EXPECT_EQ(result.failure.kind, failure_kind::output_failed) << held;
    }
}

TEST(FastPath, CharactersPassedOverByTheUpperCaserHaveNoMapping) {
    for (char32_t cp = 0x800; cp <= 0xFFFF; ++cp) {
        const auto lead = static_cast<unsigned char>(0xE0 | (cp >> 12));
        if (!has_no_upper_range(lead) || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
        ASSERT_TRUE(unicode::upper_mapping(cp).empty()) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(FastPath, LineItemAtMatchesLineItems) {
    std::mt19937 rng(3);
    const std::string alphabet = "ab,,\"\" ";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::vector<std::string_view> fields;
    for (int round = 0; round < 20000; ++round) {
        std::string record;
        const int n = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 400 : 40)(rng);
        for (int i = 0; i < n; ++i) record += alphabet[pick(rng)];
        line_items(record, fields, detect_simd_level());
        for (std::size_t k = 0; k <= fields.size() + 1; ++k) {
            std::string_view field;
            const bool found = line_item_at(record, k, field, detect_simd_level());
            ASSERT_EQ(found, k < fields.size()) << record << " field " << k;
            if (found) {
                ASSERT_EQ(field, fields[k]) << record << " field " << k;
            }
        }
    }
}

}  // namespace
}  // namespace rowpeek
