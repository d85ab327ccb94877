// The SSE2 and AVX2 versions of the byte kernels. Every x86-64 processor has SSE2; the AVX2
// versions are compiled for AVX2 function by function and run only where the processor has it.
#if defined(__x86_64__)

#include <immintrin.h>
#if defined(ROWPEEK_AVX512_IN_SOFTWARE)
// A test build for processors without AVX-512: the AVX-512 versions run on the same
// intrinsics done byte by byte, compiled for AVX2 (tests/avx512_in_software.h).
#include "avx512_in_software.h"
#define ROWPEEK_AVX512 __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "kernels_plain.h"

namespace rowpeek::kernels {

namespace {

inline void add(byte_counts& counts, const byte_counts& more) {
    counts.line_feeds += more.line_feeds;
    counts.double_quotes += more.double_quotes;
}

// The commas of one block of bytes starting at `base`, as bit masks with the quotes beside
// them.
inline bool comma_block(separator_scan& scan, std::size_t base, std::uint32_t commas,
                        std::uint32_t follows, std::uint32_t precedes) {
    for (; commas != 0; commas &= commas - 1) {
        const int j = __builtin_ctz(commas);
        if (!scan.comma_at(base + static_cast<std::size_t>(j), (follows >> j) & 1,
                           (precedes >> j) & 1))
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SSE2

namespace {

std::uint64_t eq_mask64_sse2(const char* p, char c) noexcept {
    const __m128i needle = _mm_set1_epi8(c);
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        mask |= static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))))
                << (16 * k);
    }
    return mask;
}

}  // namespace

byte_counts line_feeds_and_quotes_sse2(const char* p, std::size_t n) noexcept {
    byte_counts counts;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        counts.line_feeds += __builtin_popcountll(eq_mask64_sse2(p + i, '\n'));
        counts.double_quotes += __builtin_popcountll(eq_mask64_sse2(p + i, '"'));
    }
    add(counts, line_feeds_and_quotes_plain(p + i, n - i));
    return counts;
}

// Sixteen bytes at a time: each match subtracts -1 from its byte lane; the lanes are summed
// before any can overflow. The bytes after the last sixteen are counted among the sixteen that
// end the text.
std::size_t double_quotes_sse2(const char* p, std::size_t n) noexcept {
    if (n < 16) return double_quotes_plain(p, n);
    std::size_t quotes = 0;
    std::size_t i = 0;
    const __m128i quote = _mm_set1_epi8('"');
    while (i + 16 <= n) {
        __m128i lanes = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, quote));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        quotes += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    if (i == n) return quotes;
    const auto last = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), quote)));
    return quotes + static_cast<std::size_t>(__builtin_popcount(last >> (16 - (n - i))));
}

// Sixteen bytes at a time: the commas, and for each whether a quote stands before or after.
// Returns false once the table is full; `i` is where the bytes left for the plain scan begin.
bool separators_sse2(separator_scan& shared, const char* bytes, std::size_t n, std::size_t& i) {
    separator_scan scan = shared;
    const __m128i comma_byte = _mm_set1_epi8(',');
    const __m128i quote_byte = _mm_set1_epi8('"');
    std::uint32_t quote_before = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const auto commas =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma_byte)));
        const auto quotes =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote_byte)));
        const std::uint32_t quote_after = (i + 16 < n && bytes[i + 16] == '"') ? 1 : 0;
        if (!comma_block(scan, i, commas, (quotes >> 1) | (quote_after << 15),
                         (quotes << 1) | quote_before)) {
            shared = scan;
            return false;
        }
        quote_before = quotes >> 15;
    }
    shared = scan;
    return true;
}

// ---------------------------------------------------------------------------------------------
// AVX2

namespace {

// Each byte lane counts its matches, subtracting the all-ones of each compare, for up to 255
// blocks of 32 bytes; then the lanes are summed.
__attribute__((target("avx2"))) inline std::uint64_t sum_of_lanes(__m256i counts) {
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
}

// UTF-8 validation by table look-ups on nibbles, 32 bytes at a time: each pair of
// neighbouring bytes is classified by three 16-entry tables whose AND is non-zero exactly for
// a forbidden pair; a second check requires continuation bytes where three- and four-byte
// sequences need them.
constexpr std::uint8_t TOO_SHORT = 1 << 0;  // lead byte followed by a lead byte or ASCII
constexpr std::uint8_t TOO_LONG = 1 << 1;   // ASCII followed by a continuation byte
constexpr std::uint8_t OVERLONG_3 = 1 << 2;
constexpr std::uint8_t TOO_LARGE = 1 << 3;
constexpr std::uint8_t SURROGATE = 1 << 4;
constexpr std::uint8_t OVERLONG_2 = 1 << 5;
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;
constexpr std::uint8_t OVERLONG_4 = 1 << 6;
constexpr std::uint8_t TWO_CONTS = 1 << 7;  // two continuation bytes in a row
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

// The classes of a byte pair, by the first byte's high and low nibble and the second byte's
// high nibble.
constexpr std::uint8_t first_high[16] = {TOO_LONG,
                                         TOO_LONG,
                                         TOO_LONG,
                                         TOO_LONG,
                                         TOO_LONG,
                                         TOO_LONG,
                                         TOO_LONG,
                                         TOO_LONG,
                                         TWO_CONTS,
                                         TWO_CONTS,
                                         TWO_CONTS,
                                         TWO_CONTS,
                                         TOO_SHORT | OVERLONG_2,
                                         TOO_SHORT,
                                         TOO_SHORT | OVERLONG_3 | SURROGATE,
                                         TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
constexpr std::uint8_t first_low[16] = {CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
                                        CARRY | OVERLONG_2,
                                        CARRY,
                                        CARRY,
                                        CARRY | TOO_LARGE,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000,
                                        CARRY | TOO_LARGE | TOO_LARGE_1000};
constexpr std::uint8_t second_high[16] = {
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT};
// A sequence that the last three bytes of a block leave open.
constexpr std::uint8_t open_at_end[32] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,      255,      255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

__attribute__((target("avx2"))) inline __m256i table16(std::uint8_t const (&t)[16]) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    return _mm256_broadcastsi128_si256(half);
}

// The 32 bytes that end `n` bytes before the end of `input`, continuing from `previous`.
template <int N>
__attribute__((target("avx2"))) inline __m256i shifted_in(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

// The candidates are the positions where a needle's two rarest bytes fit; each is then
// compared in full. A byte fits when it equals either byte the needle accepts there.
// Where the two bytes a probe accepts differ in bit 0x20 alone (an ASCII letter in either
// case), or are one byte, the probe compares once after setting `fold` (0x20 or nothing)
// with `folded`; both probes of most needles do.
struct candidate_test {
    __m256i first_a, first_b, second_a, second_b;
    __m256i first_fold, first_folded, second_fold, second_folded;
    bool foldable;
    bool exact;  // each probe accepts one byte: `folded` alone is compared
    std::size_t first_at, second_at;
    std::size_t span;  // the needle's length less one
};

__attribute__((target("avx2"))) candidate_test candidate_test_for(const needle& n) {
    const probe_positions probe = probes_of(n);
    const accepted_bytes first = accepted_at(n, probe.first);
    const accepted_bytes second = accepted_at(n, probe.second);
    const probe_fold first_fold = fold_of(first);
    const probe_fold second_fold = fold_of(second);
    return {_mm256_set1_epi8(first.first),
            _mm256_set1_epi8(first.second),
            _mm256_set1_epi8(second.first),
            _mm256_set1_epi8(second.second),
            _mm256_set1_epi8(first_fold.fold),
            _mm256_set1_epi8(first_fold.folded),
            _mm256_set1_epi8(second_fold.fold),
            _mm256_set1_epi8(second_fold.folded),
            first_fold.foldable && second_fold.foldable,
            first.first == first.second && second.first == second.second,
            probe.first,
            probe.second,
            n.bytes.size() - 1};
}

__attribute__((target("avx2"))) inline __m256i fits(__m256i v, __m256i a, __m256i b) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, a), _mm256_cmpeq_epi8(v, b));
}

// The candidates among the 32 starts at `p` of a needle whose probes fold, one byte a lane.
// `Exact` where neither probe sets a bit first, as neither of a needle of kanji or kana does.
template <bool Exact = false>
__attribute__((target("avx2"))) inline __m256i folded_hits(const char* p, const candidate_test& t) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + t.first_at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + t.second_at));
    if constexpr (Exact) {
        return _mm256_and_si256(_mm256_cmpeq_epi8(a, t.first_folded),
                                _mm256_cmpeq_epi8(b, t.second_folded));
    }
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, t.first_fold), t.first_folded),
                            _mm256_cmpeq_epi8(_mm256_or_si256(b, t.second_fold), t.second_folded));
}

__attribute__((target("avx2"))) inline std::uint32_t candidates(const char* p,
                                                                const candidate_test& t) {
    if (t.foldable) return static_cast<std::uint32_t>(_mm256_movemask_epi8(folded_hits(p, t)));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + t.first_at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + t.second_at));
    const __m256i hit =
        _mm256_and_si256(fits(a, t.first_a, t.first_b), fits(b, t.second_a, t.second_b));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

// The offset in the 32 bytes at `p` where a needle first matches, or 32.
__attribute__((target("avx2,bmi"), noinline)) std::size_t first_match_in_chunk(
    const char* p, std::span<const needle> needles, const candidate_test* tests) noexcept {
    std::size_t best = 32;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        for (std::uint32_t mask = candidates(p, tests[k]); mask != 0; mask &= mask - 1) {
            const auto at = static_cast<std::size_t>(__builtin_ctz(mask));
            if (at >= best) break;
            if (needle_at(p + at, needles[k])) {
                best = at;
                break;
            }
        }
    }
    return best;
}

}  // namespace

namespace {

// How often each of `Bytes` occurs in the whole blocks of 32 bytes from `i` on: each match
// subtracts -1 from its byte lane, and the lanes are summed before any can overflow. Leaves
// `i` where fewer than 32 bytes are left.
template <char... Bytes>
__attribute__((target("avx2"))) std::array<std::uint64_t, sizeof...(Bytes)> matches_in_lanes(
    const char* p, std::size_t n, std::size_t& i) noexcept {
    constexpr std::size_t KINDS = sizeof...(Bytes);
    const __m256i wanted[KINDS] = {_mm256_set1_epi8(Bytes)...};
    std::array<std::uint64_t, KINDS> counts{};
    while (n - i >= 32) {
        const std::size_t blocks = std::min<std::size_t>((n - i) / 32, 255);
        __m256i lanes[KINDS];
        for (__m256i& l : lanes) l = _mm256_setzero_si256();
        for (std::size_t b = 0; b < blocks; ++b, i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            for (std::size_t k = 0; k < KINDS; ++k) {
                lanes[k] = _mm256_sub_epi8(lanes[k], _mm256_cmpeq_epi8(v, wanted[k]));
            }
        }
        for (std::size_t k = 0; k < KINDS; ++k) counts[k] += sum_of_lanes(lanes[k]);
    }
    return counts;
}

}  // namespace

__attribute__((target("avx2,popcnt"))) byte_counts line_feeds_and_quotes_avx2(
    const char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    const auto [feeds, quotes] = matches_in_lanes<'\n', '"'>(p, n, i);
    byte_counts counts{feeds, quotes};
    add(counts, line_feeds_and_quotes_plain(p + i, n - i));
    return counts;
}

// The stretches between keywords the look-ahead finds are a few lines long, so most of them
// end in bytes fewer than 32: they are counted among the 32 that end the stretch, rather than
// sixteen and then one at a time.
__attribute__((target("avx2,popcnt"))) std::size_t double_quotes_avx2(const char* p,
                                                                      std::size_t n) noexcept {
    if (n < 32) return double_quotes_sse2(p, n);
    const __m256i quote = _mm256_set1_epi8('"');
    auto quote_bits = [&](std::size_t at) __attribute__((target("avx2"))) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at)), quote)));
    };
    std::size_t i = 0;
    std::size_t quotes = 0;
    // A line of a few dozen bytes is not worth the lanes' set-up.
    if (n >= 128) {
        quotes = matches_in_lanes<'"'>(p, n, i)[0];
    } else {
        for (; i + 32 <= n; i += 32)
            quotes += static_cast<std::size_t>(__builtin_popcount(quote_bits(i)));
    }
    if (i == n) return quotes;
    return quotes +
           static_cast<std::size_t>(__builtin_popcount(quote_bits(n - 32) >> (32 - (n - i))));
}

// The validation 32 bytes at a time, and with `SCAN` the line feeds and quotes of each stride
// counted on the way, in byte lanes summed at the stride's end (a stride is 128 blocks, fewer
// than a lane can count). The bytes one, two and three places back are loaded from memory
// rather than shifted in from the block before: loads are cheap, shuffles across the halves
// of a vector are not.
template <bool SCAN>
__attribute__((target("avx2"))) std::size_t validate_avx2(const unsigned char* p, std::size_t n,
                                                          byte_counts* counts_before) noexcept {
    const __m256i t_first_high = table16(first_high);
    const __m256i t_first_low = table16(first_low);
    const __m256i t_second_high = table16(second_high);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i third_limit = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
    const __m256i fourth_limit = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
    const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i limits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(open_at_end));

    __m256i error = _mm256_setzero_si256();
    __m256i previous_open = _mm256_setzero_si256();
    // 32 bytes, with the bytes one, two and three places before each of them.
    auto check = [&](__m256i input, __m256i prev1, __m256i prev2, __m256i prev3)
        __attribute__((target("avx2"))) {
        const __m256i special = _mm256_and_si256(
            _mm256_and_si256(
                _mm256_shuffle_epi8(t_first_high,
                                    _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                _mm256_shuffle_epi8(t_first_low, _mm256_and_si256(prev1, nibble))),
            _mm256_shuffle_epi8(t_second_high,
                                _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble)));
        const __m256i must_continue =
            _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(prev2, third_limit),
                                             _mm256_subs_epu8(prev3, fourth_limit)),
                             high_bit);
        error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
    };
    auto load = [&](const unsigned char* at) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    };
    // The block at `at`, whose three bytes before can be loaded, checked in full.
    auto check_at = [&](const unsigned char* at) __attribute__((target("avx2"))) {
        const __m256i input = load(at);
        check(input, load(at - 1), load(at - 2), load(at - 3));
        return input;
    };
    // The same where blocks of ASCII are common: one of ASCII alone is wrong only when the
    // block before left a sequence open.
    auto check_unless_ascii = [&](const unsigned char* at) __attribute__((target("avx2"))) {
        const __m256i input = load(at);
        if (_mm256_movemask_epi8(input) == 0) {
            error = _mm256_or_si256(error, previous_open);
            previous_open = _mm256_setzero_si256();
        } else {
            check(input, load(at - 1), load(at - 2), load(at - 3));
            previous_open = _mm256_subs_epu8(input, limits);
        }
        return input;
    };
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m256i quote = _mm256_set1_epi8('"');
    __m256i feeds = _mm256_setzero_si256();
    __m256i quotes = _mm256_setzero_si256();
    byte_counts counts;
    auto count = [&](__m256i input) __attribute__((target("avx2"))) {
        feeds = _mm256_sub_epi8(feeds, _mm256_cmpeq_epi8(input, line_feed));
        quotes = _mm256_sub_epi8(quotes, _mm256_cmpeq_epi8(input, quote));
    };
    auto sum_stride = [&]() __attribute__((target("avx2"))) {
        counts.line_feeds += sum_of_lanes(feeds);
        counts.double_quotes += sum_of_lanes(quotes);
        feeds = quotes = _mm256_setzero_si256();
    };
    if (SCAN) counts_before[0] = counts;
    {
        // Nothing stands before the first block.
        const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i zero = _mm256_setzero_si256();
        check(input, shifted_in<1>(input, zero), shifted_in<2>(input, zero),
              shifted_in<3>(input, zero));
        if (SCAN) count(input);
    }
    // Stride by stride: where the first four blocks all hold other characters than ASCII, as
    // in Japanese text, which is seldom ASCII for 32 bytes, every block is checked in full;
    // testing each for ASCII first would cost more than it saves.
    auto dense = [&](std::size_t at) __attribute__((target("avx2"))) {
        for (std::size_t k = at; k < at + 4 * 32; k += 32) {
            if (k + 32 > n || _mm256_movemask_epi8(load(p + k)) == 0) return false;
        }
        return true;
    };
    std::size_t i = 32;
    while (i + 32 <= n) {
        if (SCAN && i % COUNT_STRIDE == 0) {
            sum_stride();
            counts_before[i / COUNT_STRIDE] = counts;
        }
        const std::size_t stop = std::min(n - n % 32, (i / COUNT_STRIDE + 1) * COUNT_STRIDE);
        if (dense(i)) {
            for (; i < stop; i += 32) {
                const __m256i input = check_at(p + i);
                if (SCAN) count(input);
            }
        } else {
            previous_open = _mm256_subs_epu8(load(p + i - 32), limits);
            for (; i < stop; i += 32) {
                const __m256i input = check_unless_ascii(p + i);
                if (SCAN) count(input);
            }
        }
    }
    if (SCAN && i % COUNT_STRIDE == 0) {
        sum_stride();
        counts_before[i / COUNT_STRIDE] = counts;
    }
    {
        // The zeros after the last bytes act as ASCII, so a sequence cut short shows up, also
        // one that the last whole block leaves open; they are neither line feeds nor quotes.
        alignas(32) unsigned char tail[3 + 32 + 32] = {};
        std::memcpy(tail, p + i - 3, 3 + (n - i));
        const __m256i input = check_at(tail + 3);
        if (SCAN) count(input);
    }
    if (_mm256_testz_si256(error, error) != 0) return n;
    // The blocks say only that something is wrong; where is a matter for the plain version,
    // once: a text that is not UTF-8 ends the run.
    return invalid_utf8_plain(p, n);
}

__attribute__((target("avx2"))) std::size_t invalid_utf8_avx2(const unsigned char* p,
                                                              std::size_t n) noexcept {
    // Short texts (lines checked one by one) are not worth the set-up.
    if (n < 64) return invalid_utf8_plain(p, n);
    // ASCII is valid and leaves no sequence open, and is proved so with fewer instructions
    // than the check takes: the check starts at the first other byte, as on a text of its own.
    const std::size_t ascii = non_ascii_avx2(reinterpret_cast<const char*>(p), n);
    if (ascii == n) return n;
    const std::size_t rest = n - ascii;
    return ascii + (rest < 64 ? invalid_utf8_plain(p + ascii, rest)
                              : validate_avx2<false>(p + ascii, rest, nullptr));
}

__attribute__((target("avx2"))) std::size_t invalid_utf8_counting_avx2(
    const unsigned char* p, std::size_t n, std::span<byte_counts> counts_before) noexcept {
    return validate_avx2<true>(p, n, counts_before.data());
}

// The counts of whole strides, with the high bits of their bytes gathered on the way: a text
// of ASCII alone needs no validation, and counting it in the same pass saves reading it twice.
// Looks at the gathered bits every kilobyte, so a text that is not ASCII from its start costs
// one kilobyte of counting.
__attribute__((target("avx2,bmi"))) std::size_t ascii_counting_avx2(
    const char* p, std::size_t n, std::span<byte_counts> counts_before) noexcept {
    constexpr std::size_t LOOK = 1024;
    static_assert(COUNT_STRIDE % LOOK == 0);
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m256i quote = _mm256_set1_epi8('"');
    byte_counts counts;
    counts_before[0] = counts;
    std::size_t i = 0;
    for (; n - i >= COUNT_STRIDE; i += COUNT_STRIDE) {
        // Each lane counts at most COUNT_STRIDE / 32 = 128 bytes: it cannot overflow.
        __m256i feeds = _mm256_setzero_si256();
        __m256i quotes = _mm256_setzero_si256();
        for (std::size_t look = 0; look < COUNT_STRIDE; look += LOOK) {
            __m256i high = _mm256_setzero_si256();
            for (std::size_t b = 0; b < LOOK; b += 64) {
                const char* at = p + i + look + b;
                const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
                const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
                high = _mm256_or_si256(high, _mm256_or_si256(x, y));
                feeds = _mm256_sub_epi8(feeds, _mm256_cmpeq_epi8(x, line_feed));
                feeds = _mm256_sub_epi8(feeds, _mm256_cmpeq_epi8(y, line_feed));
                quotes = _mm256_sub_epi8(quotes, _mm256_cmpeq_epi8(x, quote));
                quotes = _mm256_sub_epi8(quotes, _mm256_cmpeq_epi8(y, quote));
            }
            if (_mm256_movemask_epi8(high) != 0) return i;
        }
        counts.line_feeds += sum_of_lanes(feeds);
        counts.double_quotes += sum_of_lanes(quotes);
        counts_before[(i + COUNT_STRIDE) / COUNT_STRIDE] = counts;
    }
    return non_ascii_avx2(p + i, n - i) == n - i ? n : i;
}

__attribute__((target("avx2,bmi"))) std::size_t non_ascii_avx2(const char* p,
                                                               std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(a, b)));
        if (high == 0) continue;
        const auto low_half = static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
        return i + (low_half != 0
                        ? __builtin_ctz(low_half)
                        : 32 + __builtin_ctz(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))));
    }
    // A short text, as one field is, or the rest: sixteen bytes at a time, the last sixteen
    // overlapping the ones before, so that nothing past the text is read.
    if (size - i >= 16) {
        for (; i + 16 <= size; i += 16) {
            const auto high = static_cast<std::uint32_t>(
                _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
            if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
        }
        const auto high = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size - 16))));
        // The bytes before `i` are ASCII: a high bit can only be past them.
        return high != 0 ? size - 16 + static_cast<std::size_t>(__builtin_ctz(high)) : size;
    }
    if (size - i >= 8) {
        std::uint64_t first, last;
        std::memcpy(&first, p + i, 8);
        std::memcpy(&last, p + size - 8, 8);
        constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
        if ((first & HIGH) != 0)
            return i + static_cast<std::size_t>(__builtin_ctzll(first & HIGH)) / 8;
        if ((last & HIGH) != 0)
            return size - 8 + static_cast<std::size_t>(__builtin_ctzll(last & HIGH)) / 8;
        return size;
    }
    return i + non_ascii_plain(p + i, size - i);
}

// Copies the `size` bytes of a short text to `to`, with whole moves that overlap at the end,
// so that nothing past the text is read.
inline void copy_short_text(char* to, const char* p, std::size_t size) {
    if (size >= 16) {
        for (std::size_t i = 0; i + 16 <= size; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + size - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size - 16)));
    } else if (size >= 8) {
        std::memcpy(to, p, 8);
        std::memcpy(to + size - 8, p + size - 8, 8);
    } else {
        for (std::size_t i = 0; i < size; ++i) to[i] = p[i];
    }
}

// A text shorter than 64 bytes, as one field is, copied into zeros so that the vectors can
// be loaded past its end: each needle's candidates among the starts it fits at.
__attribute__((target("avx2,bmi"), noinline)) std::size_t first_needle_short_avx2(
    const char* p, std::size_t size, std::span<const needle> needles,
    const candidate_test* tests) noexcept {
    // The candidates of a start below 64 are loaded from up to a needle's length past it, and
    // a needle that fits is shorter than the text.
    alignas(32) char padded[64 + 64 + 32] = {};
    copy_short_text(padded, p, size);
    std::size_t best = size;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        const std::size_t length = needles[k].bytes.size();
        if (length > size) continue;
        const std::size_t last = size - length;  // the last start it fits at
        for (std::size_t half = 0; half <= last && half < best; half += 32) {
            std::uint32_t mask = candidates(padded + half, tests[k]);
            if (last - half < 31) mask &= (2u << (last - half)) - 1;
            for (; mask != 0; mask &= mask - 1) {
                const std::size_t at = half + static_cast<std::size_t>(__builtin_ctz(mask));
                if (at >= best) break;
                if (needle_at(padded + at, needles[k])) {
                    best = at;
                    break;
                }
            }
        }
    }
    return best;
}

namespace {

// A usable needle's vectors for `short_text_holds_at`, made once for many texts.
struct short_probe {
    __m256i first_fold, first, second_fold, second, folds, whole;
    std::uint32_t own;  // the bits of the needle's own bytes in a compare of 32
    std::size_t length;
    probe_positions probe;
};

__attribute__((target("avx2"))) inline short_probe short_probe_for(const short_needle& n) {
    const std::size_t length = n.whole.bytes.size();
    return {_mm256_set1_epi8(n.fold[n.first_at]),
            _mm256_set1_epi8(n.folded[n.first_at]),
            _mm256_set1_epi8(n.fold[n.second_at]),
            _mm256_set1_epi8(n.folded[n.second_at]),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n.fold.data())),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n.folded.data())),
            length == 32 ? ~0u : (1u << length) - 1,
            length,
            {n.first_at, n.second_at}};
}

// A text of at most 64 bytes that the needle fits in, with SHORT_TEXT_REACH bytes readable at
// `from`: the starts where both probes fit, then the whole needle compared at each of them in
// one vector (it is 32 bytes at most), only its own bytes counted.
__attribute__((target("avx2,bmi"))) inline bool short_text_holds_at(const char* from,
                                                                    std::size_t size,
                                                                    const short_probe& v) noexcept {
    auto at = [&](std::size_t k) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + k));
    };
    const std::size_t last = size - v.length;  // the last start the needle fits at
    for (std::size_t half = 0; half <= last; half += 32) {
        std::uint32_t starts = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_or_si256(at(half + v.probe.first), v.first_fold), v.first),
            _mm256_cmpeq_epi8(_mm256_or_si256(at(half + v.probe.second), v.second_fold),
                              v.second))));
        if (last - half < 31) starts &= (2u << (last - half)) - 1;
        for (; starts != 0; starts &= starts - 1) {
            const std::size_t start = half + static_cast<std::size_t>(__builtin_ctz(starts));
            const auto same = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_or_si256(at(start), v.folds), v.whole)));
            if ((same & v.own) == v.own) return true;
        }
    }
    return false;
}

// A text that cannot be read past far enough, copied into zeros. The copy costs more than its
// stores: the loads that follow span several of them, and wait for them to reach the cache.
// Apart, so that a text read where it is, as nearly every field is, has no copy to zero-fill
// or guard on the stack.
__attribute__((target("avx2,bmi"), noinline)) bool short_text_holds_padded(
    const char* p, std::size_t size, const short_needle& n) noexcept {
    alignas(32) char padded[SHORT_TEXT_REACH + 32] = {};
    copy_short_text(padded, p, size);
    return short_text_holds_at(padded, size, short_probe_for(n));
}

}  // namespace

// The vectors load up to SHORT_TEXT_REACH bytes from the text's start: straight from it where
// that much can be read, as in a line that goes on past its field, and otherwise from a copy.
__attribute__((target("avx2,bmi"))) bool short_text_holds_avx2(const char* p, std::size_t size,
                                                               std::size_t readable,
                                                               const short_needle& n) noexcept {
    if (n.whole.bytes.size() > size) return false;
    if (readable < SHORT_TEXT_REACH) return short_text_holds_padded(p, size, n);
    return short_text_holds_at(p, size, short_probe_for(n));
}

// The texts one after another with the needle's vectors made once: the tests of different
// texts depend on nothing of one another, so they overlap, where a call for each would wait
// for each answer before the next.
__attribute__((target("avx2,bmi"))) void short_texts_hold_avx2(const std::string_view* texts,
                                                               std::size_t count,
                                                               const char* readable_end,
                                                               const short_needle& n,
                                                               std::uint8_t* held) noexcept {
    const short_probe v = short_probe_for(n);
    for (std::size_t k = 0; k < count; ++k) {
        const char* const p = texts[k].data();
        const std::size_t size = texts[k].size();
        bool holds;
        if (v.length > size) {
            holds = false;
        } else if (size > 64) {
            holds = first_needle_avx2(p, size, std::span(&n.whole, 1)) < size;
        } else if (static_cast<std::size_t>(readable_end - p) < SHORT_TEXT_REACH) {
            holds = short_text_holds_padded(p, size, n);
        } else {
            holds = short_text_holds_at(p, size, v);
        }
        held[k] = holds;
    }
}

// Whether every needle is exact and starts with two bytes that are not ASCII, as the
// characters whose upper case holds a keyword's letters do: then the vector searches can look
// for all of them at once by their first two bytes (`scan_lead_pairs_avx2`,
// `scan_lead_pairs_512`).
bool lead_pairs_fit(std::span<const needle> needles) {
    return std::all_of(needles.begin(), needles.end(), [](const needle& n) {
        return !n.ascii_letters_either_case && n.alternatives.empty() && n.bytes.size() >= 2 &&
               static_cast<unsigned char>(n.bytes[0]) >= 0x80 &&
               static_cast<unsigned char>(n.bytes[1]) >= 0x80;
    });
}

// The needles by their first two bytes, in eight classes, as Teddy classifies literals: each
// needle has the bit of a class, the class of its first byte where it shares one with an
// earlier needle. A byte belongs to a class when both the entry of its low nibble and that of
// its high nibble hold the class's bit, in the tables of the first byte and of the second. A
// position where the byte and the next one share a class may start a needle; four table
// look-ups test all of them, so ten characters that share no rare byte cost about what one
// needle costs. Where every class has one first byte and one second byte, as the characters
// whose upper case holds a keyword's letters nearly have, the test is exact for both bytes.
struct lead_pair_classes {
    __m256i first_low, first_high, second_low, second_high;
};

__attribute__((target("avx2"))) lead_pair_classes lead_pair_classes_for(
    std::span<const needle> needles) {
    alignas(16) std::uint8_t tables[4][16] = {};
    unsigned char class_lead[8] = {};
    std::size_t classes = 0;
    for (const needle& n : needles) {
        const auto first = static_cast<unsigned char>(n.bytes[0]);
        const auto second = static_cast<unsigned char>(n.bytes[1]);
        std::size_t c = 0;
        while (c < classes && class_lead[c] != first) ++c;
        if (c == classes) {
            if (classes < 8) {
                class_lead[classes++] = first;
            } else {
                c = first % 8;
            }
        }
        const auto bit = static_cast<std::uint8_t>(1u << c);
        tables[0][first & 0x0F] |= bit;
        tables[1][first >> 4] |= bit;
        tables[2][second & 0x0F] |= bit;
        tables[3][second >> 4] |= bit;
    }
    auto table = [&](int t) __attribute__((target("avx2"))) {
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i*>(tables[t])));
    };
    return {table(0), table(1), table(2), table(3)};
}

// The classes each of 32 bytes belongs to, by the tables `low` and `high`.
__attribute__((target("avx2"))) inline __m256i classes_of(__m256i v, __m256i low, __m256i high) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    return _mm256_and_si256(
        _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
        _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// Where no two of the needles' first two bytes differ and share the low nibble of their first
// byte, as the characters whose upper case holds a keyword's letters nearly always are (ß, ı,
// ſ, ﬁ and ẖ start with C3, C4, C5, EF and E1), that nibble names the only pair a needle can
// start with: one look-up of each byte's expected value by it, and two compares, test a
// position exactly, for less than half what the classes cost.
//
// `fit` is false where the needles do not fit the tables. They are returned by value, not
// filled in through a reference: tables whose address has escaped are loaded again after each
// call, and the search calls out at each candidate, so they would be loaded on every step.
struct exact_lead_pairs {
    __m256i first, second;
    bool fit = false;
};

__attribute__((target("avx2"))) exact_lead_pairs exact_lead_pairs_for(
    std::span<const needle> needles) {
    alignas(16) std::uint8_t first[16];
    alignas(16) std::uint8_t second[16] = {};
    // A byte whose low nibble is not the entry's matches no byte looked up by that nibble.
    for (std::uint8_t n = 0; n < 16; ++n) first[n] = n ^ 1;
    for (const needle& n : needles) {
        const auto lead = static_cast<std::uint8_t>(n.bytes[0]);
        const auto next = static_cast<std::uint8_t>(n.bytes[1]);
        const std::uint8_t nibble = lead & 0x0F;
        if (first[nibble] == lead && second[nibble] == next) continue;
        if (first[nibble] != (nibble ^ 1)) return {_mm256_setzero_si256(), _mm256_setzero_si256()};
        first[nibble] = lead;
        second[nibble] = next;
    }
    return {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i*>(first))),
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i*>(second))), true};
}

// The first 64 bytes from `i` on where `pairs(at)` finds a position that may start a needle,
// for 32 positions at a time, with a needle found there in full; or `size`.
template <class Pairs>
__attribute__((target("avx2,bmi"))) std::size_t scan_pairs_avx2(const char* p, std::size_t size,
                                                                std::size_t reach,
                                                                std::span<const needle> needles,
                                                                const candidate_test* tests,
                                                                std::size_t& i, Pairs pairs) {
    for (; i + reach + 64 <= size; i += 64) {
        const __m256i hits = _mm256_or_si256(pairs(i), pairs(i + 32));
        if (_mm256_testz_si256(hits, hits) != 0) continue;
        for (const std::size_t half : {0, 32}) {
            const std::size_t at = first_match_in_chunk(p + i + half, needles, tests);
            if (at < 32) return i + half + at;
        }
    }
    return size;
}

__attribute__((target("avx2,bmi"))) std::size_t scan_lead_pairs_avx2(
    const char* p, std::size_t size, std::size_t widest, std::span<const needle> needles,
    const candidate_test* tests, std::size_t& i) {
    // The pair at the last position reaches one byte past the block.
    const std::size_t reach = std::max<std::size_t>(widest, 1);
    auto load = [&](std::size_t at) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    };
    const exact_lead_pairs exact = exact_lead_pairs_for(needles);
    if (exact.fit) {
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        return scan_pairs_avx2(
            p, size, reach, needles, tests, i, [&](std::size_t at) __attribute__((target("avx2"))) {
                const __m256i a = load(at);
                const __m256i by_nibble = _mm256_and_si256(a, nibble);
                return _mm256_and_si256(
                    _mm256_cmpeq_epi8(_mm256_shuffle_epi8(exact.first, by_nibble), a),
                    _mm256_cmpeq_epi8(_mm256_shuffle_epi8(exact.second, by_nibble), load(at + 1)));
            });
    }
    const lead_pair_classes t = lead_pair_classes_for(needles);
    return scan_pairs_avx2(
        p, size, reach, needles, tests, i, [&](std::size_t at) __attribute__((target("avx2"))) {
            return _mm256_and_si256(classes_of(load(at), t.first_low, t.first_high),
                                    classes_of(load(at + 1), t.second_low, t.second_high));
        });
}

// The start of the first 64 bytes from `i` on where one of `N` needles whose probes all fold
// has a candidate, or the first offset from which 64 bytes no longer end by `last`. With the
// count of needles fixed, their compared vectors stay in registers and the candidates of all
// of them are gathered into one vector, tested once for the 64 bytes.
template <std::size_t N, bool Exact>
__attribute__((target("avx2"))) std::size_t next_folded_candidates(const char* p, std::size_t i,
                                                                   std::size_t last,
                                                                   const candidate_test* tests) {
    candidate_test t[N];
    std::copy(tests, tests + N, t);
    for (; i + 64 <= last; i += 64) {
        __m256i any = _mm256_setzero_si256();
        for (std::size_t k = 0; k < N; ++k) {
            any = _mm256_or_si256(any, _mm256_or_si256(folded_hits<Exact>(p + i, t[k]),
                                                       folded_hits<Exact>(p + i + 32, t[k])));
        }
        if (_mm256_testz_si256(any, any) == 0) return i;
    }
    return i;
}

// The most needles `next_folded_candidates` takes.
constexpr std::size_t FOLDED_MOST = 4;

// `next_folded_candidates` for 1 to FOLDED_MOST needles, `exact` when no probe of any of
// them sets a bit.
template <bool Exact>
__attribute__((target("avx2"))) std::size_t next_folded_candidates(const char* p, std::size_t i,
                                                                   std::size_t last,
                                                                   const candidate_test* tests,
                                                                   std::size_t needles) {
    switch (needles) {
        case 1:
            return next_folded_candidates<1, Exact>(p, i, last, tests);
        case 2:
            return next_folded_candidates<2, Exact>(p, i, last, tests);
        case 3:
            return next_folded_candidates<3, Exact>(p, i, last, tests);
        default:
            return next_folded_candidates<FOLDED_MOST, Exact>(p, i, last, tests);
    }
}

__attribute__((target("avx2,bmi"))) std::size_t first_needle_avx2(
    const char* p, std::size_t size, std::span<const needle> needles) noexcept {
    constexpr std::size_t MOST = NEEDLES_AT_ONCE_AVX2;
    // An empty needle has no first and last byte to look for; it occurs at 0, as the plain
    // version finds.
    const bool any_empty = std::any_of(needles.begin(), needles.end(),
                                       [](const needle& n) { return n.bytes.empty(); });
    if (any_empty || needles.size() > MOST) return first_needle_plain(p, size, 0, needles);
    candidate_test tests[MOST];
    std::size_t widest = 0;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        tests[k] = candidate_test_for(needles[k]);
        widest = std::max(widest, tests[k].span);
    }
    if (size < 64) return first_needle_short_avx2(p, size, needles, tests);
    std::size_t i = 0;
    if (needles.size() >= 3 && lead_pairs_fit(needles)) {
        const std::size_t found = scan_lead_pairs_avx2(p, size, widest, needles, tests, i);
        if (found < size) return found;
    }
    // The tight part only asks whether any needle has a candidate in the next 64 bytes; which
    // one matches first is worked out apart, so the compared vectors stay in registers.
    const bool folded_loop = needles.size() <= FOLDED_MOST &&
                             std::all_of(tests, tests + needles.size(),
                                         [](const candidate_test& t) { return t.foldable; });
    const bool exact_loop =
        std::all_of(tests, tests + needles.size(), [](const candidate_test& t) { return t.exact; });
    for (; i + widest + 64 <= size; i += 64) {
        if (folded_loop) {
            i = exact_loop
                    ? next_folded_candidates<true>(p, i, size - widest, tests, needles.size())
                    : next_folded_candidates<false>(p, i, size - widest, tests, needles.size());
            if (i + widest + 64 > size) break;
        }
        if (needles.size() == 1) {
            // One needle, as most searches have: its candidates are compared in order, without
            // working out again which needle they belong to.
            std::uint64_t found =
                candidates(p + i, tests[0]) | std::uint64_t{candidates(p + i + 32, tests[0])} << 32;
            for (; found != 0; found = _blsr_u64(found)) {
                const std::size_t at = i + _tzcnt_u64(found);
                if (needle_at(p + at, needles[0])) return at;
            }
            continue;
        }
        std::uint32_t any = 0;
        for (std::size_t k = 0; k < needles.size(); ++k) {
            any |= candidates(p + i, tests[k]) | candidates(p + i + 32, tests[k]);
        }
        if (any == 0) continue;
        for (const std::size_t half : {0, 32}) {
            const std::size_t at = first_match_in_chunk(p + i + half, needles, tests);
            if (at < 32) return i + half + at;
        }
    }
    for (; i + widest + 32 <= size; i += 32) {
        const std::size_t at = first_match_in_chunk(p + i, needles, tests);
        if (at < 32) return i + at;
    }
    return first_needle_plain(p, size, i, needles);
}

namespace {

// The bytes of 64, loaded as `lo` and `hi`, that equal `byte`: one bit each, in order.
__attribute__((target("avx2"))) inline std::uint64_t bits_of(__m256i lo, __m256i hi, __m256i byte) {
    const auto l = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, byte)));
    const auto h = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, byte)));
    return static_cast<std::uint64_t>(h) << 32 | l;
}

}  // namespace

// The commas and quotes of 64 bytes at a time, as bits. Where the bits hold enough commas, the
// last one needed is the lowest left after clearing the ones below it; a quote below it means
// the quote came first.
__attribute__((target("avx2,bmi,popcnt"))) std::size_t commas_before_quote_avx2(
    const char* p, std::size_t n, std::size_t readable, std::size_t enough) noexcept {
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i quote_byte = _mm256_set1_epi8('"');
    std::size_t commas = 0;
    for (std::size_t i = 0; i < n && commas < enough; i += 64) {
        if (readable - i < 64) {
            const std::size_t rest = commas_before_quote_plain(p + i, n - i, enough - commas);
            return rest == HOLDS_QUOTE ? HOLDS_QUOTE : commas + rest;
        }
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        // Only the text's own bytes count.
        const std::uint64_t own =
            n - i < 64 ? (std::uint64_t{1} << (n - i)) - 1 : ~std::uint64_t{0};
        std::uint64_t found = bits_of(lo, hi, comma_byte) & own;
        const std::uint64_t quotes = bits_of(lo, hi, quote_byte) & own;
        const std::size_t needed = enough - commas;
        if (static_cast<std::size_t>(__builtin_popcountll(found)) >= needed) {
            for (std::size_t k = 1; k < needed; ++k) found = _blsr_u64(found);
            const std::uint64_t before_last = (found & (0 - found)) - 1;
            return (quotes & before_last) != 0 ? HOLDS_QUOTE : enough;
        }
        if (quotes != 0) return HOLDS_QUOTE;
        commas += static_cast<std::size_t>(__builtin_popcountll(found));
    }
    return commas;
}

__attribute__((target("avx2,bmi"))) bool separators_avx2(separator_scan& shared, const char* bytes,
                                                         std::size_t n, std::size_t& i) {
    separator_scan scan = shared;
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i quote_byte = _mm256_set1_epi8('"');
    std::uint32_t quote_before = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const auto commas =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, comma_byte)));
        const auto quotes =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote_byte)));
        const std::uint32_t quote_after = (i + 32 < n && bytes[i + 32] == '"') ? 1 : 0;
        if (!comma_block(scan, i, commas, (quotes >> 1) | (quote_after << 31),
                         (quotes << 1) | quote_before)) {
            shared = scan;
            return false;
        }
        quote_before = quotes >> 31;
    }
    shared = scan;
    return true;
}

// Thirty-two bytes at a time: line feeds, quotes and commas from one load. The bytes after
// the line feed are masked off, so the comma before it sees no quote there.
__attribute__((target("avx2,bmi,popcnt"))) line_scan line_avx2(separator_scan& shared,
                                                               const char* bytes,
                                                               std::size_t n) noexcept {
    separator_scan scan = shared;
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i quote_byte = _mm256_set1_epi8('"');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    bool table_open = scan.stored < scan.positions.size();
    std::size_t double_quotes = 0;
    std::uint32_t quote_before = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        auto commas =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, comma_byte)));
        auto quotes =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote_byte)));
        const auto feeds =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, line_feed)));
        const std::uint32_t before_feed = feeds != 0 ? (feeds & (0u - feeds)) - 1 : ~0u;
        commas &= before_feed;
        quotes &= before_feed;
        double_quotes += static_cast<std::size_t>(__builtin_popcount(quotes));
        if (table_open && commas != 0) {
            const std::uint32_t quote_after =
                (feeds == 0 && i + 32 < n && bytes[i + 32] == '"') ? 1 : 0;
            table_open = comma_block(scan, i, commas, (quotes >> 1) | (quote_after << 31),
                                     (quotes << 1) | quote_before);
        }
        if (feeds != 0) {
            shared = scan;
            return {i + static_cast<std::size_t>(__builtin_ctz(feeds)), double_quotes, scan.stored};
        }
        quote_before = quotes >> 31;
    }
    shared = scan;
    return line_plain(shared, bytes, n, i, double_quotes);
}

// The marks of 64 bytes at a time. A record ends at a line feed where the running parity of
// the quotes is even; the parity at each byte is the XOR of the quote bits up to it, one
// carry-less multiply. A comma beside a quote separates and turns the quoted state (on when a
// quote follows, off otherwise); any other comma separates only outside a quoted field. The
// state runs on from each comma that opens one, up to the next comma beside a quote or the
// end of the record: adding 1 just after each opening comma carries through every byte that is
// neither, and the bits the carries changed are the bytes inside quoted fields. A field still
// open at the block's end carries into the next block as the carry out of that addition.
//
// The blocks are taken in groups: first the bits of each block, then their positions. Apart,
// each loop keeps its state in registers. A group that holds no quote and begins outside a
// quoted field needs none of the quotes' arithmetic: its commas are its separators and its
// line feeds its record ends.
namespace {

constexpr std::size_t MARK_GROUP = 64;  // blocks of 64 bytes

struct mark_bits {
    std::uint64_t separators[MARK_GROUP];
    std::uint64_t ends[MARK_GROUP];
    std::size_t separator_count = 0;
};

__attribute__((target("avx2,bmi,popcnt,pclmul"))) void mark_group_bits(
    const char* p, std::size_t size, std::size_t i, std::size_t blocks, mark_state& state,
    mark_bits& bits, record_marks& marks) noexcept {
    const __m256i quote_byte = _mm256_set1_epi8('"');
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m128i all_ones = _mm_set1_epi8(-1);
    std::uint64_t in_quotes = state.in_quotes ? 1 : 0;
    std::uint64_t parity = state.odd_quotes ? ~std::uint64_t{0} : 0;
    std::uint64_t quote_before = state.after_quote ? 1 : 0;
    std::uint64_t any_quotes = 0;
    for (std::size_t b = 0; b < blocks; ++b, i += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const std::uint64_t quotes = bits_of(lo, hi, quote_byte);
        any_quotes |= quotes;
        const std::uint64_t commas = bits_of(lo, hi, comma_byte);
        const std::uint64_t feeds = bits_of(lo, hi, line_feed);
        const std::uint64_t quote_next = i + 64 < size && p[i + 64] == '"' ? 1 : 0;
        const std::uint64_t follows = quotes >> 1 | quote_next << 63;
        const std::uint64_t opens = commas & follows;
        const std::uint64_t closes = commas & (quotes << 1 | quote_before) & ~follows;
        quote_before = quotes >> 63;
        const std::uint64_t odd =
            parity ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
                         _mm_cvtsi64_si128(static_cast<long long>(quotes)), all_ones, 0)));
        parity = static_cast<std::uint64_t>(static_cast<std::int64_t>(odd) >> 63);
        const std::uint64_t record_ends = feeds & ~odd;
        const std::uint64_t turns = opens | closes;
        const std::uint64_t free_bytes = ~(turns | record_ends);
        std::uint64_t sum = 0;
        const bool carried = __builtin_add_overflow(free_bytes, opens << 1, &sum);
        const bool carried_in = __builtin_add_overflow(sum, in_quotes, &sum);
        in_quotes = (carried || carried_in ? 1 : 0) | opens >> 63;
        const std::uint64_t separators = turns | (commas & ~(sum ^ free_bytes));
        bits.separators[b] = separators;
        bits.ends[b] = record_ends;
        bits.separator_count += static_cast<std::size_t>(__builtin_popcountll(separators));
        // Line feeds inside records are rare: a branch that is almost never taken.
        for (std::uint64_t inside = feeds & odd; inside != 0; inside = _blsr_u64(inside)) {
            marks.inner[marks.inner_count++] = static_cast<std::uint32_t>(i + _tzcnt_u64(inside));
        }
    }
    state.in_quotes = in_quotes != 0;
    state.odd_quotes = parity != 0;
    state.after_quote = quote_before != 0;
    // Where in the group the last quote stands is not worked out: the group's end is past it.
    if (any_quotes != 0) state.past_last_quote = i;
}

// The positions of the bits: `Slots` separators are written whatever their count, and more
// only where there are more; one record end likewise. Where fields are long, as Japanese
// fields are in bytes, four are enough for nearly every block; eight where they are short.
template <int Slots>
__attribute__((target("avx2,bmi,popcnt"))) void mark_group_positions(std::size_t i,
                                                                     std::size_t blocks,
                                                                     const mark_bits& bits,
                                                                     record_marks& marks) noexcept {
    std::uint32_t* separators = marks.separators + marks.separator_count;
    record_end* ends = marks.ends + marks.end_count;
    auto before = static_cast<std::uint32_t>(marks.separator_count);
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto base = static_cast<std::uint32_t>(i + 64 * b);
        const std::uint64_t separator_bits = bits.separators[b];
        std::uint64_t found = separator_bits;
        const auto count = static_cast<std::uint32_t>(__builtin_popcountll(found));
        for (int k = 0; k < Slots; ++k) {
            separators[k] = base + static_cast<std::uint32_t>(_tzcnt_u64(found));
            found = _blsr_u64(found);
        }
        if (count > Slots) {
            for (int k = Slots; k < Slots + 8; ++k) {
                separators[k] = base + static_cast<std::uint32_t>(_tzcnt_u64(found));
                found = _blsr_u64(found);
            }
            for (std::uint32_t* w = separators + Slots + 8; found != 0; ++w) {
                *w = base + static_cast<std::uint32_t>(_tzcnt_u64(found));
                found = _blsr_u64(found);
            }
        }
        separators += count;
        std::uint64_t end_bits = bits.ends[b];
        ends->at = base + static_cast<std::uint32_t>(_tzcnt_u64(end_bits));
        ends->separators_before = before + static_cast<std::uint32_t>(__builtin_popcountll(
                                               separator_bits & ((end_bits & (0 - end_bits)) - 1)));
        ends += (end_bits | (0 - end_bits)) >> 63;
        for (end_bits = _blsr_u64(end_bits); end_bits != 0; end_bits = _blsr_u64(end_bits)) {
            ends->at = base + static_cast<std::uint32_t>(_tzcnt_u64(end_bits));
            ends->separators_before =
                before + static_cast<std::uint32_t>(__builtin_popcountll(
                             separator_bits & ((end_bits & (0 - end_bits)) - 1)));
            ++ends;
        }
        before += count;
    }
    marks.separator_count = static_cast<std::size_t>(separators - marks.separators);
    marks.end_count = static_cast<std::size_t>(ends - marks.ends);
}

// Whether none of the group's bytes, nor the byte after them, is a double quote (one there
// would make a comma at the group's end open a quoted field).
inline bool group_without_quotes(const char* p, std::size_t size, std::size_t i,
                                 std::size_t blocks) noexcept {
    const std::size_t n = std::min(64 * blocks + 1, size - i);
    return std::memchr(p + i, '"', n) == nullptr;
}

// The bits of a group that holds no double quote and begins outside a quoted field, after an
// even number of quotes: every comma separates and every line feed ends a record, and the
// group leaves the state as it found it, but for the quote before.
__attribute__((target("avx2,popcnt"))) void mark_unquoted_group_bits(const char* p, std::size_t i,
                                                                     std::size_t blocks,
                                                                     mark_state& state,
                                                                     mark_bits& bits) noexcept {
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b, i += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const std::uint64_t commas = bits_of(lo, hi, comma_byte);
        bits.separators[b] = commas;
        bits.ends[b] = bits_of(lo, hi, line_feed);
        count += static_cast<std::size_t>(__builtin_popcountll(commas));
    }
    bits.separator_count = count;
    state.after_quote = false;
}

}  // namespace

std::size_t mark_records_avx2(const char* p, std::size_t size, std::size_t from, std::size_t to,
                              mark_state& state, record_marks& marks) noexcept {
    mark_bits bits;
    while (to - from >= 64) {
        const std::size_t blocks = std::min((to - from) / 64, MARK_GROUP);
        bits.separator_count = 0;
        // Many files quote no field. A group right after one that held a quote seldom holds
        // none, and is not looked through for one first.
        const bool quote_in_group_before = from > 0 && state.past_last_quote == from;
        if (!quote_in_group_before && !state.in_quotes && !state.odd_quotes &&
            group_without_quotes(p, size, from, blocks)) {
            mark_unquoted_group_bits(p, from, blocks, state, bits);
        } else {
            mark_group_bits(p, size, from, blocks, state, bits, marks);
        }
        if (bits.separator_count * 2 < blocks * 5) {
            mark_group_positions<4>(from, blocks, bits, marks);
        } else {
            mark_group_positions<8>(from, blocks, bits, marks);
        }
        from += 64 * blocks;
    }
    return from;
}

// ---------------------------------------------------------------------------------------------
// AVX-512 (with the byte and word instructions): the same methods, 64 bytes at a time.

#if !defined(ROWPEEK_AVX512)
#define ROWPEEK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2,popcnt,pclmul")))
#endif

namespace {

// The 64 bytes that end `N` bytes before the end of `input`, continuing from `previous`.
template <int N>
ROWPEEK_AVX512 inline __m512i shifted_in_512(__m512i input, __m512i previous) {
    return _mm512_alignr_epi8(input, _mm512_maskz_alignr_epi64(0xFF, input, previous, 6), 16 - N);
}

// The most needles the AVX-512 search takes at once; more go to the plain one.
constexpr std::size_t MOST_NEEDLES_512 = NEEDLES_AT_ONCE_AVX512;

struct candidate_test_512 {
    __m512i first_a, first_b, second_a, second_b;
    // Where the two bytes a probe accepts differ in bit 0x20 alone (an ASCII letter in
    // either case), or are one byte: the bit to set before one comparison with `*_folded`.
    __m512i first_fold, second_fold, first_folded, second_folded;
    bool foldable;
    std::size_t first_at, second_at;
    std::size_t span;
};

ROWPEEK_AVX512 candidate_test_512 candidate_test_512_for(const needle& n) {
    const probe_positions probe = probes_of(n);
    const accepted_bytes first = accepted_at(n, probe.first);
    const accepted_bytes second = accepted_at(n, probe.second);
    const probe_fold first_fold = fold_of(first);
    const probe_fold second_fold = fold_of(second);
    return {_mm512_set1_epi8(first.first),
            _mm512_set1_epi8(first.second),
            _mm512_set1_epi8(second.first),
            _mm512_set1_epi8(second.second),
            _mm512_set1_epi8(first_fold.fold),
            _mm512_set1_epi8(second_fold.fold),
            _mm512_set1_epi8(first_fold.folded),
            _mm512_set1_epi8(second_fold.folded),
            first_fold.foldable && second_fold.foldable,
            probe.first,
            probe.second,
            n.bytes.size() - 1};
}

// How a scan compares the probed bytes: with both bytes each probe accepts, with one (every
// probe accepts one byte), or with one after setting bit 0x20 (every probe is foldable).
enum class probe_form { either, exact, folded };

ROWPEEK_AVX512 inline std::uint64_t candidates_512(const char* p, const candidate_test_512& t) {
    const __m512i a = _mm512_loadu_si512(p + t.first_at);
    const __m512i b = _mm512_loadu_si512(p + t.second_at);
    const __mmask64 first =
        _mm512_cmpeq_epi8_mask(a, t.first_a) | _mm512_cmpeq_epi8_mask(a, t.first_b);
    const __mmask64 second =
        _mm512_cmpeq_epi8_mask(b, t.second_a) | _mm512_cmpeq_epi8_mask(b, t.second_b);
    return first & second;
}

}  // namespace

// A table of 16 entries repeated to 64, so that a byte permute looks it up by the low four
// bits of an index whatever its bits 4 and 5 hold; bits 6 and 7 it ignores anyway.
ROWPEEK_AVX512 inline __m512i table64_512(std::uint8_t const (&t)[16]) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF,
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

namespace {

// The validation 64 bytes at a time, with the same tables as the AVX2 version, and with
// `SCAN` the line feeds and quotes counted into `counts_before` on the way. What makes it cheaper
// than a wider copy of the AVX2 version:
// - the bytes one, two and three places back are loaded from memory rather than shifted in
//   from the block before: loads are cheap, shuffles across lanes are not;
// - the table look-ups are byte permutes on repeated tables, which need no masking of the
//   index (a shift of 16-bit words by four leaves a neighbour's bits only in bits 4 to 7);
// - three-input logic ops combine the classes.
// The first pass over a block freshly read waits for its bytes to arrive, so the counting
// costs little there, and nothing at all in a second pass.
template <bool SCAN>
ROWPEEK_AVX512 std::size_t validate_512(const unsigned char* p, std::size_t n,
                                        byte_counts* counts_before) noexcept {
    const __m512i t_first_high = table64_512(first_high);
    const __m512i t_first_low = table64_512(first_low);
    const __m512i t_second_high = table64_512(second_high);
    const __m512i second_limit = _mm512_set1_epi8(static_cast<char>(0xC0 - 0x80));
    const __m512i third_limit = _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80));
    const __m512i fourth_limit = _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80));
    const __m512i high_bit = _mm512_set1_epi8(static_cast<char>(0x80));
    // Three-input logic: the immediate is f(0xF0, 0xCC, 0xAA) for the operands in order.
    constexpr int AND3 = 0x80;         // a & b & c
    constexpr int OR_THEN_AND = 0xA8;  // (a | b) & c
    constexpr int OR_XOR = 0xF6;       // a | (b ^ c)
    // The unmasked forms draw a false warning from GCC 12's headers.
    const __mmask64 all = ~0ULL;

    __m512i error = _mm512_setzero_si512();
    // 64 bytes, with the bytes one, two and three places before each of them.
    auto check = [&](__m512i input, __m512i prev1, __m512i prev2, __m512i prev3) ROWPEEK_AVX512 {
        const __m512i third = _mm512_subs_epu8(prev2, third_limit);
        const __m512i fourth = _mm512_subs_epu8(prev3, fourth_limit);
        if (_mm512_movepi8_mask(input) == 0) {
            // All ASCII: only a sequence that the bytes before opened can be cut short here.
            const __m512i second = _mm512_subs_epu8(prev1, second_limit);
            error =
                _mm512_or_si512(error, _mm512_ternarylogic_epi32(_mm512_or_si512(second, third),
                                                                 fourth, high_bit, OR_THEN_AND));
            return;
        }
        const __m512i special = _mm512_ternarylogic_epi32(
            _mm512_maskz_permutexvar_epi8(all, _mm512_srli_epi16(prev1, 4), t_first_high),
            _mm512_maskz_permutexvar_epi8(all, prev1, t_first_low),
            _mm512_maskz_permutexvar_epi8(all, _mm512_srli_epi16(input, 4), t_second_high), AND3);
        const __m512i must_continue =
            _mm512_ternarylogic_epi32(third, fourth, high_bit, OR_THEN_AND);
        error = _mm512_ternarylogic_epi32(error, must_continue, special, OR_XOR);
    };
    const __m512i line_feed = _mm512_set1_epi8('\n');
    const __m512i quote = _mm512_set1_epi8('"');
    byte_counts counts;
    auto count = [&](__m512i input) ROWPEEK_AVX512 {
        counts.line_feeds += static_cast<std::uint64_t>(
            __builtin_popcountll(_mm512_cmpeq_epi8_mask(input, line_feed)));
        counts.double_quotes +=
            static_cast<std::uint64_t>(__builtin_popcountll(_mm512_cmpeq_epi8_mask(input, quote)));
    };
    {
        // Nothing stands before the first block.
        const __m512i input = _mm512_loadu_si512(p);
        const __m512i zero = _mm512_setzero_si512();
        check(input, shifted_in_512<1>(input, zero), shifted_in_512<2>(input, zero),
              shifted_in_512<3>(input, zero));
        if (SCAN) {
            counts_before[0] = counts;
            count(input);
        }
    }
    std::size_t i = 64;
    for (; i + 64 <= n; i += 64) {
        const __m512i input = _mm512_loadu_si512(p + i);
        check(input, _mm512_loadu_si512(p + i - 1), _mm512_loadu_si512(p + i - 2),
              _mm512_loadu_si512(p + i - 3));
        if (SCAN) {
            if (i % COUNT_STRIDE == 0) counts_before[i / COUNT_STRIDE] = counts;
            count(input);
        }
    }
    if (SCAN && i % COUNT_STRIDE == 0) counts_before[i / COUNT_STRIDE] = counts;
    // The zeros after the last bytes act as ASCII, so a sequence cut short shows up; they are
    // neither line feeds nor quotes.
    const std::size_t rest = n - i;
    auto upto = [](std::size_t bytes) { return bytes >= 64 ? ~0ULL : (1ULL << bytes) - 1; };
    const __m512i input = _mm512_maskz_loadu_epi8(upto(rest), p + i);
    check(input, _mm512_maskz_loadu_epi8(upto(rest + 1), p + i - 1),
          _mm512_maskz_loadu_epi8(upto(rest + 2), p + i - 2),
          _mm512_maskz_loadu_epi8(upto(rest + 3), p + i - 3));
    if (SCAN) count(input);
    if (_mm512_test_epi8_mask(error, error) == 0) return n;
    return invalid_utf8_plain(p, n);
}

}  // namespace

ROWPEEK_AVX512 std::size_t invalid_utf8_avx512(const unsigned char* p, std::size_t n) noexcept {
    if (n < 64) return invalid_utf8_plain(p, n);
    return validate_512<false>(p, n, nullptr);
}

ROWPEEK_AVX512 std::size_t invalid_utf8_counting_avx512(
    const unsigned char* p, std::size_t n, std::span<byte_counts> counts_before) noexcept {
    return validate_512<true>(p, n, counts_before.data());
}

// Sixty-four bytes at a time, as the AVX2 version does with thirty-two.
namespace {

// Each bit the XOR of itself and every bit below it.
ROWPEEK_AVX512 inline std::uint64_t prefix_xor(std::uint64_t bits) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The separators among the commas of 64 bytes at `base`, found for all of them at once, as
// `separator_scan::comma_at` finds them one by one. Whether a quoted field is open changes
// only at a comma beside a quote: one followed by a quote opens it, one preceded by a quote
// (and not followed by one) closes it. So the state at each byte is the kind of the last such
// comma before it, or the state the block began in: the kinds, packed in order, say where the
// state changes, and the XOR of the changes so far spreads it over the block. Every comma
// beside a quote separates, and every other comma outside a quoted field. False once the
// table is full.
ROWPEEK_AVX512 inline bool separators_of_64(separator_scan& scan, std::size_t base,
                                            std::uint64_t commas, std::uint64_t quote_follows,
                                            std::uint64_t quote_precedes) {
    const std::uint64_t turns = commas & (quote_follows | quote_precedes);
    const std::uint64_t was_open = scan.in_quotes ? 1 : 0;
    std::uint64_t open = 0 - was_open;
    if (turns != 0) {  // most blocks have no comma beside a quote, and keep their state
        const std::uint64_t kinds = _pext_u64(commas & quote_follows, turns);  // 1: opens
        const std::uint64_t changes = _pdep_u64(kinds ^ ((kinds << 1) | was_open), turns);
        open ^= prefix_xor(changes);
        scan.in_quotes = (open >> 63) != 0;
    }
    for (std::uint64_t separators = commas & (turns | ~open); separators != 0;
         separators &= separators - 1) {
        scan.positions[scan.stored++] =
            base + static_cast<std::size_t>(__builtin_ctzll(separators));
        if (scan.stored == scan.positions.size()) return false;
    }
    return true;
}

}  // namespace

ROWPEEK_AVX512 line_scan line_avx512(separator_scan& shared, const char* bytes,
                                     std::size_t n) noexcept {
    separator_scan scan = shared;
    const __m512i comma_byte = _mm512_set1_epi8(',');
    const __m512i quote_byte = _mm512_set1_epi8('"');
    const __m512i line_feed = _mm512_set1_epi8('\n');
    bool table_open = scan.stored < scan.positions.size();
    std::size_t double_quotes = 0;
    std::uint64_t quote_before = 0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(bytes + i);
        std::uint64_t commas = _mm512_cmpeq_epi8_mask(v, comma_byte);
        std::uint64_t quotes = _mm512_cmpeq_epi8_mask(v, quote_byte);
        const std::uint64_t feeds = _mm512_cmpeq_epi8_mask(v, line_feed);
        const std::uint64_t before_feed = feeds != 0 ? (feeds & (0 - feeds)) - 1 : ~0ULL;
        commas &= before_feed;
        quotes &= before_feed;
        double_quotes += static_cast<std::size_t>(__builtin_popcountll(quotes));
        if (table_open && commas != 0) {
            const std::uint64_t quote_after =
                (feeds == 0 && i + 64 < n && bytes[i + 64] == '"') ? 1 : 0;
            table_open = separators_of_64(scan, i, commas, (quotes >> 1) | (quote_after << 63),
                                          (quotes << 1) | quote_before);
        }
        if (feeds != 0) {
            shared = scan;
            return {i + static_cast<std::size_t>(__builtin_ctzll(feeds)), double_quotes,
                    scan.stored};
        }
        quote_before = quotes >> 63;
    }
    shared = scan;
    return line_plain(shared, bytes, n, i, double_quotes);
}

ROWPEEK_AVX512 std::size_t non_ascii_avx512(const char* p, std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        const __m512i a = _mm512_loadu_si512(p + i);
        const __m512i b = _mm512_loadu_si512(p + i + 64);
        if (_mm512_movepi8_mask(_mm512_or_si512(a, b)) == 0) continue;
        const std::uint64_t low_half = _mm512_movepi8_mask(a);
        return i + static_cast<std::size_t>(low_half != 0
                                                ? __builtin_ctzll(low_half)
                                                : 64 + __builtin_ctzll(_mm512_movepi8_mask(b)));
    }
    return i + non_ascii_plain(p + i, size - i);
}

ROWPEEK_AVX512 byte_counts line_feeds_and_quotes_avx512(const char* p, std::size_t n) noexcept {
    byte_counts counts;
    const __m512i lf = _mm512_set1_epi8('\n');
    const __m512i quote = _mm512_set1_epi8('"');
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(p + i);
        counts.line_feeds +=
            static_cast<std::uint64_t>(__builtin_popcountll(_mm512_cmpeq_epi8_mask(v, lf)));
        counts.double_quotes +=
            static_cast<std::uint64_t>(__builtin_popcountll(_mm512_cmpeq_epi8_mask(v, quote)));
    }
    if (i < n) {
        const __mmask64 rest = ~0ULL >> (64 - (n - i));
        const __m512i v = _mm512_maskz_loadu_epi8(rest, p + i);
        counts.line_feeds += static_cast<std::uint64_t>(
            __builtin_popcountll(_mm512_mask_cmpeq_epi8_mask(rest, v, lf)));
        counts.double_quotes += static_cast<std::uint64_t>(
            __builtin_popcountll(_mm512_mask_cmpeq_epi8_mask(rest, v, quote)));
    }
    return counts;
}

namespace {

// Which needle matches first in the 64 bytes at `p`, whose candidates are known: each one's
// candidates in order, up to the best so far; 64 when none does.
ROWPEEK_AVX512 __attribute__((noinline)) std::size_t first_match_in_64(
    const char* p, std::span<const needle> needles, const candidate_test_512* tests) noexcept {
    std::size_t best = 64;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        for (std::uint64_t mask = candidates_512(p, tests[k]); mask != 0; mask &= mask - 1) {
            const auto at = static_cast<std::size_t>(__builtin_ctzll(mask));
            if (at >= best) break;
            if (needle_at(p + at, needles[k])) {
                best = at;
                break;
            }
        }
    }
    return best;
}

// The scan for one or two needles, so that their compared vectors stay in registers; advances
// `i` to where the bytes left for the plain search begin. FORM says how the probed bytes are
// compared.
template <std::size_t K, probe_form FORM = probe_form::either>
ROWPEEK_AVX512 std::size_t scan_needles_512(const char* p, std::size_t size, std::size_t widest,
                                            std::span<const needle> needles,
                                            const candidate_test_512* tests, std::size_t& i) {
    static_assert(K == 1 || K == 2);
    constexpr std::size_t count = K;
    for (; i + widest + 64 <= size; i += 64) {
        std::uint64_t any = 0;
        if (FORM == probe_form::exact) {
            const candidate_test_512& t = tests[0];
            any = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i + t.first_at), t.first_a) &
                  _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i + t.second_at), t.second_a);
        } else if (FORM == probe_form::folded) {
            for (std::size_t k = 0; k < count; ++k) {
                const candidate_test_512& t = tests[k];
                const __m512i a =
                    _mm512_or_si512(_mm512_loadu_si512(p + i + t.first_at), t.first_fold);
                const __m512i b =
                    _mm512_or_si512(_mm512_loadu_si512(p + i + t.second_at), t.second_fold);
                any |= _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(a, t.first_folded), b,
                                                   t.second_folded);
            }
        } else {
            for (std::size_t k = 0; k < count; ++k) any |= candidates_512(p + i, tests[k]);
        }
        if (any == 0) continue;
        const std::size_t at = first_match_in_64(p + i, needles, tests);
        if (at < 64) return i + at;
    }
    return size;
}

// Three needles or more, as the characters whose upper case holds a keyword's letters are:
// they share their rarest bytes (the ligatures all start EF AC), so the loop compares each
// distinct pair of probes once, a probe that accepts one byte with one comparison, and a
// block where a pair fits has its needles compared in full.
ROWPEEK_AVX512 std::size_t scan_many_needles_512(const char* p, std::size_t size,
                                                 std::size_t widest,
                                                 std::span<const needle> needles,
                                                 const candidate_test_512* tests, std::size_t& i) {
    struct probe_pair {
        accepted_bytes first, second;
        std::size_t first_at, second_at;
        bool same(const probe_pair& o) const {
            return first_at == o.first_at && second_at == o.second_at &&
                   first.first == o.first.first && first.second == o.first.second &&
                   second.first == o.second.first && second.second == o.second.second;
        }
    };
    probe_pair pairs[MOST_NEEDLES_512];
    std::size_t tested[MOST_NEEDLES_512];  // the test of each distinct pair
    std::size_t count = 0;
    bool exact = true;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        const probe_pair pair{accepted_at(needles[k], tests[k].first_at),
                              accepted_at(needles[k], tests[k].second_at), tests[k].first_at,
                              tests[k].second_at};
        exact = exact && pair.first.first == pair.first.second &&
                pair.second.first == pair.second.second;
        if (std::none_of(pairs, pairs + count, [&](const probe_pair& o) { return o.same(pair); })) {
            pairs[count] = pair;
            tested[count++] = k;
        }
    }
    for (; i + widest + 64 <= size; i += 64) {
        std::uint64_t any = 0;
        for (std::size_t d = 0; d < count; ++d) {
            const candidate_test_512& t = tests[tested[d]];
            if (exact) {
                any |= _mm512_mask_cmpeq_epi8_mask(
                    _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i + t.first_at), t.first_a),
                    _mm512_loadu_si512(p + i + t.second_at), t.second_a);
            } else {
                any |= candidates_512(p + i, t);
            }
        }
        if (any == 0) continue;
        const std::size_t at = first_match_in_64(p + i, needles, tests);
        if (at < 64) return i + at;
    }
    return size;
}

// The needles by their first two bytes, each needle one bit of eight: a byte's entry in the
// first table holds the bits of the needles that start with it, and in the second table of
// those whose second byte it is. A position where the two entries share a bit may start a
// needle; two look-ups test any number of needles, so eight characters that share no rare byte
// cost what one needle costs. Only bytes from 0x80 up have entries, by their low seven bits.
ROWPEEK_AVX512 std::size_t scan_lead_pairs_512(const char* p, std::size_t size, std::size_t widest,
                                               std::span<const needle> needles,
                                               const candidate_test_512* tests, std::size_t& i) {
    alignas(64) std::uint8_t first[128] = {};
    alignas(64) std::uint8_t second[128] = {};
    for (std::size_t k = 0; k < needles.size(); ++k) {
        const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
        first[static_cast<unsigned char>(needles[k].bytes[0]) & 0x7F] |= bit;
        second[static_cast<unsigned char>(needles[k].bytes[1]) & 0x7F] |= bit;
    }
    const __m512i first_low = _mm512_load_si512(first);
    const __m512i first_high = _mm512_load_si512(first + 64);
    const __m512i second_low = _mm512_load_si512(second);
    const __m512i second_high = _mm512_load_si512(second + 64);
    // The pair at the last position may reach one byte past the block.
    const std::size_t reach = std::max<std::size_t>(widest, 1);
    for (; i + reach + 64 <= size; i += 64) {
        const __m512i a = _mm512_loadu_si512(p + i);
        const __m512i b = _mm512_loadu_si512(p + i + 1);
        const __m512i in_first =
            _mm512_maskz_permutex2var_epi8(_mm512_movepi8_mask(a), first_low, a, first_high);
        const __m512i in_second =
            _mm512_maskz_permutex2var_epi8(_mm512_movepi8_mask(b), second_low, b, second_high);
        if (_mm512_test_epi8_mask(in_first, in_second) == 0) continue;
        const std::size_t at = first_match_in_64(p + i, needles, tests);
        if (at < 64) return i + at;
    }
    return size;
}

// A short text, as one field is: each block of 64 positions takes one masked load per probe,
// which reads only the bytes a needle starting there would cover, so nothing past the text.
ROWPEEK_AVX512 std::size_t first_needle_short_512(const char* p, std::size_t size,
                                                  std::span<const needle> needles) {
    std::size_t best = size;
    for (const needle& n : needles) {
        const candidate_test_512 t = candidate_test_512_for(n);
        if (t.span >= size) continue;
        const std::size_t starts = size - t.span;  // the positions a whole needle fits at
        for (std::size_t i = 0; i < starts && i < best; i += 64) {
            const std::size_t here = starts - i;
            const __mmask64 fits_here = here >= 64 ? ~0ULL : (1ULL << here) - 1;
            const __m512i a = _mm512_maskz_loadu_epi8(fits_here, p + i + t.first_at);
            const __m512i b = _mm512_maskz_loadu_epi8(fits_here, p + i + t.second_at);
            std::uint64_t mask =
                fits_here &
                (_mm512_cmpeq_epi8_mask(a, t.first_a) | _mm512_cmpeq_epi8_mask(a, t.first_b)) &
                (_mm512_cmpeq_epi8_mask(b, t.second_a) | _mm512_cmpeq_epi8_mask(b, t.second_b));
            for (; mask != 0; mask &= mask - 1) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
                if (at >= best) break;
                if (needle_at(p + at, n)) {
                    best = at;
                    break;
                }
            }
        }
    }
    return best;
}

}  // namespace

ROWPEEK_AVX512 std::size_t first_needle_avx512(const char* p, std::size_t size,
                                               std::span<const needle> needles) noexcept {
    constexpr std::size_t MOST = MOST_NEEDLES_512;
    const bool any_empty = std::any_of(needles.begin(), needles.end(),
                                       [](const needle& n) { return n.bytes.empty(); });
    if (any_empty || needles.size() > MOST) return first_needle_plain(p, size, 0, needles);
    if (size < 128) return first_needle_short_512(p, size, needles);
    candidate_test_512 tests[MOST];
    std::size_t widest = 0;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        tests[k] = candidate_test_512_for(needles[k]);
        widest = std::max(widest, tests[k].span);
    }
    std::size_t i = 0;
    std::size_t found = size;
    const bool foldable = std::all_of(tests, tests + needles.size(),
                                      [](const candidate_test_512& t) { return t.foldable; });
    switch (needles.size()) {
        case 1: {
            const accepted_bytes first = accepted_at(needles[0], tests[0].first_at);
            const accepted_bytes second = accepted_at(needles[0], tests[0].second_at);
            if (first.first == first.second && second.first == second.second) {
                found = scan_needles_512<1, probe_form::exact>(p, size, widest, needles, tests, i);
            } else if (foldable) {
                found = scan_needles_512<1, probe_form::folded>(p, size, widest, needles, tests, i);
            } else {
                found = scan_needles_512<1>(p, size, widest, needles, tests, i);
            }
            break;
        }
        case 2:
            found = foldable ? scan_needles_512<2, probe_form::folded>(p, size, widest, needles,
                                                                       tests, i)
                             : scan_needles_512<2>(p, size, widest, needles, tests, i);
            break;
        default:
            found = lead_pairs_fit(needles)
                        ? scan_lead_pairs_512(p, size, widest, needles, tests, i)
                        : scan_many_needles_512(p, size, widest, needles, tests, i);
            break;
    }
    if (found < size) return found;
    return first_needle_plain(p, size, i, needles);
}

#undef ROWPEEK_AVX512

}  // namespace rowpeek::kernels

#endif  // __x86_64__
