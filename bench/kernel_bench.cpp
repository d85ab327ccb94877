// Micro-benchmarks of the kernels the search pass spends its time in. Bytes per second are
// reported, so each figure compares directly with memory speed.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "kernels.h"

namespace rowpeek {
namespace {

// Each benchmark builds its text before the timed loop, runs one kernel over the whole of it per
// iteration, and afterwards hands the text size to set_bytes for the throughput figure. Some
// kernels take the block in one call; others are driven line by line, which relies on sample_lines
// ending the text with a line feed. Registered arguments arrive through state.range in the order
// of their names and choose the text, the kernel level or the implementation. Results go through
// DoNotOptimize, since the compiler could otherwise drop work whose outcome is not read.
constexpr std::size_t BLOCK = 256 * 1024;

// About 190-byte CSV lines, as in the benchmark data: ASCII, or kanji and kana.
std::string sample_lines(bool japanese) {
    // The fixed seed gives the same text in each run, so the levels being compared work on equal
    // input.
    std::mt19937 rng(1);
    const std::vector<std::string> ascii = {"James",          "Smith",      "Springfield",
                                            "\"Acme, Inc.\"", "2021-03-31", "48213.75",
                                            "pending",        "delivered"};
    const std::vector<std::string> kanji = {"田中",   "太郎",           "東京都千代田区", "丸の内",
                                            "タナカ", "株式会社さくら", "至急対応",       "ＡＢＣ"};
    const auto& words = japanese ? kanji : ascii;
    std::string text;
    while (text.size() < BLOCK) {
        std::string line;
        // The length is tested before a word is added, so a line ends at 180 bytes or a little
        // more: an ASCII line of 179 bytes still takes a comma and the 12 bytes of the quoted
        // company, giving 192.
        while (line.size() < 180) {
            if (!line.empty()) line += ',';
            line += words[rng() % words.size()];
        }
        // The last line gets its line feed too, which lets the splitting loops use find without a
        // test for npos.
        text += line + "\n";
    }
    return text;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    // Must be called after the timed loop: before it, the iteration count is still zero.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_ValidateUtf8(benchmark::State& state) {
    const std::string text = sample_lines(state.range(0) != 0);
    const auto level = static_cast<simd_level>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text, level));
    set_bytes(state, text.size());
}

// The first pass over a block: validation with the counts per stride, as the look-ahead runs it.
void BM_ScanBlock(benchmark::State& state) {
    const std::string text = sample_lines(state.range(0) != 0);
    const auto level = static_cast<simd_level>(state.range(1));
    // One entry per full stride and one more for a remainder, allocated outside the timed loop.
    std::vector<byte_counts> strides(text.size() / COUNT_STRIDE + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan_block(text, strides, level));
        benchmark::DoNotOptimize(strides.data());
    }
    set_bytes(state, text.size());
}

void BM_CountLineFeedsAndQuotes(benchmark::State& state) {
    const std::string text = sample_lines(false);
    const auto level = static_cast<simd_level>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(count_line_feeds_and_quotes(text, level));
    set_bytes(state, text.size());
}

// Splitting a block into lines the way the line reader does, with the check of each line.
void BM_SplitLines(benchmark::State& state) {
    const simd_level level = detect_simd_level();
    const std::string text = sample_lines(state.range(0) != 0);
    for (auto _ : state) {
        std::size_t lines = 0;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            // For a line of 185 bytes at start 0, end is 185, the view leaves out the line feed
            // and the next start is 186.
            lines += is_valid_utf8(std::string_view(text).substr(start, end - start), level);
            start = end + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    set_bytes(state, text.size());
}

void BM_CountQuotesPerLine(benchmark::State& state) {
    const simd_level level = detect_simd_level();
    const std::string text = sample_lines(false);
    for (auto _ : state) {
        std::size_t odd = 0;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            // The one word with quotes carries a pair of them, so odd stays 0 here; the sum exists
            // to make each count needed.
            odd +=
                count_double_quotes(std::string_view(text).substr(start, end - start), level) % 2;
            start = end + 1;
        }
        benchmark::DoNotOptimize(odd);
    }
    set_bytes(state, text.size());
}

void BM_LineItems(benchmark::State& state) {
    const simd_level level = detect_simd_level();
    const std::string text = sample_lines(false);
    std::vector<std::string_view> fields;
    for (auto _ : state) {
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            line_items(std::string_view(text).substr(start, end - start), fields, level);
            benchmark::DoNotOptimize(fields.data());
            start = end + 1;
        }
    }
    set_bytes(state, text.size());
}

void BM_UpperCase(benchmark::State& state) {
    const std::string text = sample_lines(state.range(0) != 0);
    std::string out;
    // clear() keeps this capacity, so the timed appends need not grow the string.
    out.reserve(text.size() * 3);
    for (auto _ : state) {
        out.clear();
        if (state.range(1) != 0) {
            append_upper(out, text);
        } else {
            append_upper_reference(out, text);
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, text.size());
}

void BM_FindNeedle(benchmark::State& state) {
    const simd_level level = detect_simd_level();
    const bool japanese = state.range(0) != 0;
    const std::string text = sample_lines(japanese);
    // Neither needle occurs in its word list, so no hit ends the search early and the whole block
    // is covered, as the byte count assumes. 東海林 shares its first character with 東京都千代田区, so the
    // Japanese text does offer partial matches.
    const needle n = japanese ? make_needle("東海林") : make_needle("ZANZIBAR", true);
    for (auto _ : state)
        benchmark::DoNotOptimize(find_first_needle(text, std::span<const needle>(&n, 1), level));
    set_bytes(state, text.size());
}

void BM_Contains(benchmark::State& state) {
    const std::string text = to_upper(sample_lines(false));
    for (auto _ : state) benchmark::DoNotOptimize(contains(text, "ZANZIBAR"));
    set_bytes(state, text.size());
}

// Benchmark arguments are integers, so the levels are cast here and cast back from state.range.
constexpr int PLAIN = static_cast<int>(simd_level::plain);
constexpr int SSE2 = static_cast<int>(simd_level::sse2);
constexpr int AVX2 = static_cast<int>(simd_level::avx2);
constexpr int AVX512 = static_cast<int>(simd_level::avx512);

BENCHMARK(BM_ValidateUtf8)
    ->ArgNames({"japanese", "level"})
    ->ArgsProduct({{0, 1}, {PLAIN, AVX2, AVX512}});
BENCHMARK(BM_ScanBlock)->ArgNames({"japanese", "level"})->ArgsProduct({{0, 1}, {AVX2, AVX512}});
BENCHMARK(BM_CountLineFeedsAndQuotes)
    ->ArgName("level")
    ->Arg(PLAIN)
    ->Arg(SSE2)
    ->Arg(AVX2)
    ->Arg(AVX512);
BENCHMARK(BM_SplitLines)->ArgName("japanese")->Arg(0)->Arg(1);
BENCHMARK(BM_CountQuotesPerLine);
BENCHMARK(BM_LineItems);
BENCHMARK(BM_UpperCase)->ArgNames({"japanese", "fast"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_FindNeedle)->ArgName("japanese")->Arg(0)->Arg(1);
BENCHMARK(BM_Contains);

}  // namespace
}  // namespace rowpeek

// Expands to main, which must stand at global scope, hence after both namespaces close.
BENCHMARK_MAIN();
