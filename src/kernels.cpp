// The one place that asks the processor what it runs, and the dispatch of every kernel to its
// version for a level. Each dispatch is the same switch; a level without a version of its own
// falls through to the version it runs instead. Off x86-64 only the plain versions exist.
#include "kernels.h"

#include "kernels_plain.h"

namespace rowpeek {

using namespace kernels;

simd_level detect_simd_level() noexcept {
#if defined(__x86_64__)
#if defined(ROWPEEK_AVX512_IN_SOFTWARE)
    // The test build whose AVX-512 versions need only what the AVX2 ones need, and BMI2.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("pclmul"))
        return simd_level::avx512;
#endif
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("pclmul"))
        return simd_level::avx512;
    // Every processor with AVX2 has these too; the AVX2 versions use them.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul"))
        return simd_level::avx2;
    return simd_level::sse2;
#else
    return simd_level::plain;
#endif
}

std::size_t find_invalid_utf8(std::string_view text, simd_level level) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:
            return invalid_utf8_avx512(p, text.size());
        case simd_level::avx2:
            return invalid_utf8_avx2(p, text.size());
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            return invalid_utf8_plain(p, text.size());
    }
}

namespace {

#if defined(__x86_64__)
// The whole strides of ASCII are counted in one pass that also proves them ASCII; from the
// first stride that is not, the validation counts the rest. At least 64 bytes.
block_scan scan_block_avx2(std::string_view text, std::span<byte_counts> counts_before) noexcept {
    block_scan scan;
    std::size_t ascii = ascii_counting_avx2(text.data(), text.size(), counts_before);
    if (ascii == text.size()) return {text.size(), text.size()};
    // The validation wants 64 bytes; the stride before holds them and is counted again.
    if (text.size() - ascii < 64) ascii -= COUNT_STRIDE;
    const std::string_view rest = text.substr(ascii);
    const std::size_t stride = ascii / COUNT_STRIDE;
    const byte_counts before = counts_before[stride];
    const std::span<byte_counts> rest_counts = counts_before.subspan(stride);
    scan.first_non_ascii = ascii + find_non_ascii(rest, simd_level::avx2);
    // After ASCII no sequence is open: the rest is validated as a text of its own.
    scan.first_invalid =
        ascii + invalid_utf8_counting_avx2(reinterpret_cast<const unsigned char*>(rest.data()),
                                           rest.size(), rest_counts);
    for (byte_counts& counts : rest_counts.first(rest.size() / COUNT_STRIDE + 1)) {
        counts.line_feeds += before.line_feeds;
        counts.double_quotes += before.double_quotes;
    }
    return scan;
}
#endif

}  // namespace

block_scan scan_block(std::string_view text, std::span<byte_counts> counts_before,
                      simd_level level) noexcept {
#if defined(__x86_64__)
    // The vector versions need one whole block of 64 bytes.
    if (level == simd_level::avx2 && text.size() >= 64) return scan_block_avx2(text, counts_before);
#endif
    block_scan scan;
    scan.first_non_ascii = find_non_ascii(text, level);
#if defined(__x86_64__)
    // A block of ASCII alone is left to the kernels one after the other: finding that it is
    // ASCII and counting it apart is the quicker way there.
    if (level == simd_level::avx512 && text.size() >= 64 && scan.first_non_ascii < text.size()) {
        scan.first_invalid = invalid_utf8_counting_avx512(
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), counts_before);
        return scan;
    }
#endif
    scan.first_invalid =
        scan.first_non_ascii + find_invalid_utf8(text.substr(scan.first_non_ascii), level);
    byte_counts running;
    counts_before[0] = running;
    for (std::size_t k = 1; k <= text.size() / COUNT_STRIDE; ++k) {
        const byte_counts stride =
            count_line_feeds_and_quotes(text.substr((k - 1) * COUNT_STRIDE, COUNT_STRIDE), level);
        running.line_feeds += stride.line_feeds;
        running.double_quotes += stride.double_quotes;
        counts_before[k] = running;
    }
    return scan;
}

std::size_t find_non_ascii(std::string_view text, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:
            return non_ascii_avx512(text.data(), text.size());
        case simd_level::avx2:
            return non_ascii_avx2(text.data(), text.size());
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            return non_ascii_plain(text.data(), text.size());
    }
}

byte_counts count_line_feeds_and_quotes(std::string_view text, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:
            return line_feeds_and_quotes_avx512(text.data(), text.size());
        case simd_level::avx2:
            return line_feeds_and_quotes_avx2(text.data(), text.size());
        case simd_level::sse2:
            return line_feeds_and_quotes_sse2(text.data(), text.size());
#endif
        default:
            return line_feeds_and_quotes_plain(text.data(), text.size());
    }
}

std::size_t count_double_quotes(std::string_view text, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:  // no AVX-512 version: the AVX2 one
        case simd_level::avx2:
            return double_quotes_avx2(text.data(), text.size());
        case simd_level::sse2:
            return double_quotes_sse2(text.data(), text.size());
#endif
        default:
            return double_quotes_plain(text.data(), text.size());
    }
}

std::size_t find_first_needle(std::string_view text, std::span<const needle> needles,
                              simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:
            return first_needle_avx512(text.data(), text.size(), needles);
        case simd_level::avx2:
            return first_needle_avx2(text.data(), text.size(), needles);
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            return first_needle_plain(text.data(), text.size(), 0, needles);
    }
}

bool short_text_holds(std::string_view text, std::size_t readable, const short_needle& n,
                      simd_level level) noexcept {
    // The empty needle is in every text, the empty one too.
    if (n.whole.bytes.empty()) return true;
    if (!n.usable || text.size() > 64)
        return find_first_needle(text, std::span(&n.whole, 1), level) < text.size();
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:  // no AVX-512 version: the AVX2 one
        case simd_level::avx2:
            return short_text_holds_avx2(text.data(), text.size(), readable, n);
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            return short_text_holds_plain(text.data(), text.size(), n);
    }
}

void short_texts_hold(std::span<const std::string_view> texts, const char* readable_end,
                      const short_needle& n, simd_level level, std::uint8_t* held) noexcept {
#if defined(__x86_64__)
    if (n.usable && !n.whole.bytes.empty() &&
        (level == simd_level::avx2 || level == simd_level::avx512)) {
        short_texts_hold_avx2(texts.data(), texts.size(), readable_end, n, held);
        return;
    }
#endif
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const auto readable = static_cast<std::size_t>(readable_end - texts[k].data());
        held[k] = short_text_holds(texts[k], readable, n, level);
    }
}

std::size_t count_commas_before_quote(std::string_view text, std::size_t readable,
                                      std::size_t enough, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:  // no AVX-512 version: the AVX2 one
        case simd_level::avx2:
            return commas_before_quote_avx2(text.data(), text.size(), readable, enough);
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            return commas_before_quote_plain(text.data(), text.size(), enough);
    }
}

std::size_t find_separators(std::string_view line_org, std::span<std::size_t> positions,
                            simd_level level) noexcept {
    if (positions.empty()) return 0;
    separator_scan scan{positions};
    const char* const bytes = line_org.data();
    const std::size_t n = line_org.size();
    // A vector version leaves the bytes after its last whole block to the plain one.
    std::size_t i = 0;
    bool go_on = true;
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:  // no AVX-512 version: the AVX2 one
        case simd_level::avx2:
            go_on = separators_avx2(scan, bytes, n, i);
            break;
        case simd_level::sse2:
            go_on = separators_sse2(scan, bytes, n, i);
            break;
#endif
        default:
            break;
    }
    if (go_on) separators_plain(scan, bytes, n, i);
    return scan.stored;
}

line_scan scan_line(std::string_view text, std::span<std::size_t> positions,
                    simd_level level) noexcept {
    separator_scan scan{positions};
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:
            return line_avx512(scan, text.data(), text.size());
        case simd_level::avx2:
            return line_avx2(scan, text.data(), text.size());
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            return line_plain(scan, text.data(), text.size(), 0, 0);
    }
}

void mark_records(std::string_view text, std::size_t from, std::size_t to, mark_state& state,
                  record_marks& marks, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:  // no AVX-512 version: the AVX2 one
        case simd_level::avx2:
            from = mark_records_avx2(text.data(), text.size(), from, to, state, marks);
            break;
        case simd_level::sse2:  // no SSE2 version: the plain one
#endif
        default:
            break;
    }
    mark_records_plain(text.data(), text.size(), from, to, state, marks);
}

}  // namespace rowpeek
