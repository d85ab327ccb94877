// The one place that asks the processor what it runs, and the dispatch of every kernel to its
// version for a level. Each dispatch is the same switch; a level without a version of its own
// falls through to the version it runs instead. Off x86-64 only the plain versions exist.
#include "kernels.h"

#include <array>

#include "kernels_plain.h"

namespace rowpeek {

using namespace kernels;

simd_level detect_simd_level() noexcept {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return simd_level::avx512;
    return __builtin_cpu_supports("avx2") ? simd_level::avx2 : simd_level::sse2;
#else
    return simd_level::plain;
#endif
}

namespace {

constexpr std::uint8_t rank_of(unsigned char byte) {
    // English letters by their frequency in text, lower case above upper case.
    constexpr std::uint8_t LETTERS[26] = {215, 115, 160, 170, 230, 130, 130, 190, 205,
                                          40,  90,  175, 150, 205, 210, 125, 30,  195,
                                          200, 220, 155, 100, 130, 40,  125, 30};
    if (byte >= 'a' && byte <= 'z') return LETTERS[byte - 'a'];
    if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(LETTERS[byte - 'A'] / 3);
    if (byte >= '0' && byte <= '9') return 150;
    switch (byte) {
        case ' ':
            return 255;
        case ',':
            return 200;
        case '\n':
            return 150;
        case '"':
        case '.':
        case '-':
            return 120;
        case '\r':
            return 60;
        case 0x80:  // 、 and 。 and the other CJK punctuation: E3 80 xx
            return 130;
        case 0x81:  // hiragana and katakana: E3 81 xx, E3 82 xx, E3 83 xx
        case 0x82:
        case 0x83:
            return 160;
        case 0xBC:  // full-width forms: EF BC xx, EF BD xx
        case 0xBD:
            return 180;
        case 0xE3:  // kana and punctuation
            return 250;
        case 0xEF:  // full-width and half-width forms, as common as kanji in business data
            return 200;
        default:
            break;
    }
    if (byte < 0x20) return byte == '\t' ? 40 : 1;
    if (byte < 0x80) return 50;                    // other punctuation
    if (byte < 0xC0) return 80;                    // continuation bytes
    if (byte >= 0xE4 && byte <= 0xE9) return 200;  // the lead bytes of the common kanji
    if (byte >= 0xC2 && byte <= 0xDF) return 40;
    if (byte >= 0xE0 && byte <= 0xEF) return 30;
    if (byte >= 0xF0 && byte <= 0xF4) return 10;
    return 0;  // never in UTF-8
}

constexpr std::array<std::uint8_t, 256> RANKS = [] {
    std::array<std::uint8_t, 256> ranks{};
    for (int b = 0; b < 256; ++b)
        ranks[static_cast<std::size_t>(b)] = rank_of(static_cast<unsigned char>(b));
    return ranks;
}();

}  // namespace

std::uint8_t byte_rank(unsigned char byte) noexcept {
    return RANKS[byte];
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

std::size_t count_double_quotes(std::string_view line, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:  // no AVX-512 or AVX2 version: the SSE2 one
        case simd_level::avx2:
        case simd_level::sse2:
            return double_quotes_sse2(line.data(), line.size());
#endif
        default:
            return double_quotes_plain(line.data(), line.size());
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

}  // namespace rowpeek
