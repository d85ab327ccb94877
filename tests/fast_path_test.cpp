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
#include "search.h"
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
    "a",  "b",  "z",  "Z",  ",",  ",",    ",",   "\"",  "\"", "\n", "\n", "\n",
    "\n", "\r", " ",  "ß",  "SS", "ss",   "ı",   "I",   "ﬁ",  "鷹", "司", "é",
    "É",  "ab", "zz", "AB", "x",  "\"\"", ",\"", "\",", "ǰ",  "ﬀ",  "\t", "\xC2\x85"};

std::string random_csv(std::mt19937& rng, bool with_bad_byte) {
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    std::uniform_int_distribution<int> length(0, 600);
    // Sometimes the header spans lines, so the pass has more lines to skip before the data.
    std::string text =
        std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "h0,\"h\n\n1\",h2\r\n" : "h0,h1,h2\n";
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += PIECES[piece(rng)];
    if (with_bad_byte) text.insert(text.size() * 3 / 4, "\xFF");
    return text;
}

run_state random_condition(std::mt19937& rng, const std::string& path) {
    static const std::vector<std::string> keywords = {"z",   "ZZ", "ab",   "SS", "ß",   "I",
                                                      "FI",  "鷹", "É",    "J",  "a,b", "\"",
                                                      "A B", "FF", "鷹司", "X"};
    std::uniform_int_distribution<std::size_t> pick(0, keywords.size() - 1);
    std::uniform_int_distribution<int> coin(0, 3);
    run_state run;
    run.filename = path;
    EXPECT_EQ(header_pass(run).kind, failure_kind::none);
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
    const std::vector<std::size_t> block_sizes = {1, 2, 3, 7, 64, 4096};
    for (int round = 0; round < 400; ++round) {
        const std::string csv = random_csv(rng, round % 10 == 9);
        std::ofstream(path, std::ios::binary) << csv;
        const run_state condition = random_condition(rng, path);
        // The pager is answered "r" once, so later records are held and written in batches.
        const pass_output reference =
            run_pass(condition, {DEFAULT_BLOCK_SIZE, false, simd_level::plain}, "r\n");
        for (const std::size_t block : block_sizes) {
            for (const bool look_ahead : {false, true}) {
                // Each level of the byte kernels the processor runs, in turn.
                const auto level =
                    static_cast<simd_level>((static_cast<std::size_t>(round) + block) %
                                            (static_cast<std::size_t>(best_simd_level()) + 1));
                const pass_output fast = run_pass(condition, {block, look_ahead, level}, "r\n");
                SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                             (look_ahead ? ", look-ahead" : "") + ", kernels at level " +
                             std::to_string(static_cast<int>(level)));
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

TEST(FastPath, KernelsAgreeWithThePlainVersions) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> coin(0, 9);
    std::vector<simd_level> levels = {simd_level::plain};
#if defined(__x86_64__)
    levels.push_back(simd_level::sse2);
    if (best_simd_level() == simd_level::avx2) levels.push_back(simd_level::avx2);
#endif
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
        const bool valid = is_valid_utf8(text, simd_level::plain);
        const byte_counts counts = count_line_feeds_and_quotes(text, simd_level::plain);
        separator_table plain_commas;
        const std::size_t separators =
            find_separators(text, plain_commas, FIELD_TABLE_SIZE, simd_level::plain);
        for (const simd_level level : levels) {
            ASSERT_EQ(is_valid_utf8(text, level), valid) << ::testing::PrintToString(text);
            const byte_counts c = count_line_feeds_and_quotes(text, level);
            ASSERT_EQ(c.line_feeds, counts.line_feeds);
            ASSERT_EQ(c.double_quotes, counts.double_quotes);
            separator_table commas;
            ASSERT_EQ(find_separators(text, commas, FIELD_TABLE_SIZE, level), separators);
            for (std::size_t k = 0; k < separators; ++k) ASSERT_EQ(commas[k], plain_commas[k]);
        }
    }
}

TEST(FastPath, NeedleSearchFindsTheFirstOccurrence) {
    std::mt19937 rng(11);
    const std::string alphabet = "aAbBzZ,\"\n é";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, 300)(rng);
        for (int i = 0; i < n; ++i) text += alphabet[pick(rng)];
        const std::string key = round % 2 ? "AZ" : "B\"Z";
        const needle either_case{key, true};
        const needle exact{key, false};
        std::string lowered = text;
        for (char& c : lowered) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        const std::size_t expect_either = lowered.find(key);
        const std::size_t expect_exact = text.find(key);
        EXPECT_EQ(find_needle(text, either_case),
                  expect_either == std::string::npos ? text.size() : expect_either);
        EXPECT_EQ(find_needle(text, exact),
                  expect_exact == std::string::npos ? text.size() : expect_exact);
        const needle other{"\"Z,", false};
        const std::vector<needle> both = {either_case, other};
        EXPECT_EQ(find_first_needle(text, both),
                  std::min(find_needle(text, either_case), find_needle(text, other)));
        const auto high = std::find_if(
            text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        EXPECT_EQ(find_non_ascii(text), static_cast<std::size_t>(high - text.begin()));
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
        line_items(record, fields);
        for (std::size_t k = 0; k <= fields.size() + 1; ++k) {
            std::string_view field;
            const bool found = line_item_at(record, k, field);
            ASSERT_EQ(found, k < fields.size()) << record << " field " << k;
            if (found) {
                ASSERT_EQ(field, fields[k]) << record << " field " << k;
            }
        }
    }
}

}  // namespace
}  // namespace rowpeek
