// The versions of each byte kernel, one function per version, for the dispatch in kernels.cpp
// and for each other: a vector version leaves the bytes after its last whole block to the
// plain one. Only the kernels include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernel_types.h"

namespace rowpeek::kernels {

// The separator scan between commas: the positions stored so far, and whether the scan is
// inside a quoted field. Shared by every version, so that a vector version can hand the rest
// of a line on to the plain one mid-way. Each version works on a copy of its own and writes it
// back when it returns: the compiler cannot tell the positions it stores from the count, and
// would otherwise reload the count from memory after every store.
struct separator_scan {
    std::span<std::size_t> positions;
    std::size_t stored = 0;
    bool in_quotes = false;

    // Applies the rules to a comma whose neighbours are (or are not) double quotes. Rule 1
    // (a quote follows: a quoted field starts) comes before rule 2 (a quote precedes: one
    // ended); otherwise the comma separates only outside a quoted field. Every comma is
    // written to the table and kept only when it separates, so no branch depends on the data.
    // False once `positions` is full.
    bool comma_at(std::size_t i, bool quote_follows, bool quote_precedes) {
        positions[stored] = i;
        stored += quote_follows | quote_precedes | !in_quotes;
        in_quotes = quote_follows | (in_quotes & !quote_precedes);
        return stored < positions.size();
    }
};

// The two bytes a needle accepts at one position (the same byte twice where it accepts one).
struct accepted_bytes {
    char first;
    char second;
};

// Inline: the vector searches ask it for the probed positions, and the plain search for every
// byte it compares.
inline accepted_bytes accepted_at(const needle& n, std::size_t i) noexcept {
    const char b = n.bytes[i];
    if (n.ascii_letters_either_case && b >= 'A' && b <= 'Z')
        return {b, static_cast<char>(b | 0x20)};
    if (!n.alternatives.empty()) return {b, n.alternatives[i]};
    return {b, b};
}

// How a probe that accepts `b` compares in one go: after setting `fold` (bit 0x20 where the two
// bytes differ in that bit alone, an ASCII letter in either case; nothing where they are one
// byte), with `folded`. Not `foldable` where they differ otherwise.
struct probe_fold {
    char fold;
    char folded;
    bool foldable;
};

inline probe_fold fold_of(accepted_bytes b) noexcept {
    const bool letter = (b.first ^ b.second) == 0x20;
    const char fold = letter ? 0x20 : 0;
    return {fold, static_cast<char>(b.first | fold), letter || b.first == b.second};
}

// The probes a vector search of `n` compares: those `make_needle` chose, or 0 for a probe that
// lies outside the needle (its bytes changed since), so that no search reads past a candidate.
struct probe_positions {
    std::size_t first = 0;
    std::size_t second = 0;
};

inline probe_positions probes_of(const needle& n) noexcept {
    const std::size_t size = n.bytes.size();
    return {n.first_probe < size ? n.first_probe : 0, n.second_probe < size ? n.second_probe : 0};
}

// Plain versions (kernels_plain.cpp).
std::size_t invalid_utf8_plain(const unsigned char* begin, std::size_t n) noexcept;
std::size_t non_ascii_plain(const char* p, std::size_t n) noexcept;
byte_counts line_feeds_and_quotes_plain(const char* p, std::size_t n) noexcept;
std::size_t double_quotes_plain(const char* p, std::size_t n) noexcept;
// From offset `i` on.
std::size_t first_needle_plain(const char* p, std::size_t n, std::size_t i,
                               std::span<const needle> needles) noexcept;
bool needle_at(const char* p, const needle& n) noexcept;
// A usable needle, a text of at most 64 bytes.
bool short_text_holds_plain(const char* p, std::size_t size, const short_needle& n) noexcept;
std::size_t commas_before_quote_plain(const char* p, std::size_t n, std::size_t enough) noexcept;
// From offset `i` on; false once the table is full.
bool separators_plain(separator_scan& scan, const char* bytes, std::size_t n, std::size_t i);

// From offset `i` on, with what the scan found before it.
line_scan line_plain(separator_scan& scan, const char* bytes, std::size_t n, std::size_t i,
                     std::size_t double_quotes) noexcept;

// From offset `from` up to `to` of the `size` bytes at `p`.
void mark_records_plain(const char* p, std::size_t size, std::size_t from, std::size_t to,
                        mark_state& state, record_marks& marks) noexcept;

#if defined(__x86_64__)
// SSE2 and AVX2 versions (kernels_x86.cpp). A separator version advances `i` to where the
// bytes left for the plain one begin.
byte_counts line_feeds_and_quotes_sse2(const char* p, std::size_t n) noexcept;
std::size_t double_quotes_sse2(const char* p, std::size_t n) noexcept;
bool separators_sse2(separator_scan& scan, const char* bytes, std::size_t n, std::size_t& i);

std::size_t invalid_utf8_avx2(const unsigned char* p, std::size_t n) noexcept;
// At least 64 bytes; the validation, with the counts of `scan_block`.
std::size_t invalid_utf8_counting_avx2(const unsigned char* p, std::size_t n,
                                       std::span<byte_counts> counts_before) noexcept;
std::size_t non_ascii_avx2(const char* p, std::size_t n) noexcept;
// The counts of `scan_block` for the whole strides from the start of the text on, as long as
// the text is ASCII; returns `n` when all of it is, or else the start of the first stride
// that is not, where the counts stop.
std::size_t ascii_counting_avx2(const char* p, std::size_t n,
                                std::span<byte_counts> counts_before) noexcept;
byte_counts line_feeds_and_quotes_avx2(const char* p, std::size_t n) noexcept;
std::size_t double_quotes_avx2(const char* p, std::size_t n) noexcept;
std::size_t first_needle_avx2(const char* p, std::size_t n,
                              std::span<const needle> needles) noexcept;
bool short_text_holds_avx2(const char* p, std::size_t size, std::size_t readable,
                           const short_needle& n) noexcept;
// A usable needle that is not empty.
void short_texts_hold_avx2(const std::string_view* texts, std::size_t count,
                           const char* readable_end, const short_needle& n,
                           std::uint8_t* held) noexcept;
std::size_t commas_before_quote_avx2(const char* p, std::size_t n, std::size_t readable,
                                     std::size_t enough) noexcept;
bool separators_avx2(separator_scan& scan, const char* bytes, std::size_t n, std::size_t& i);
line_scan line_avx2(separator_scan& scan, const char* bytes, std::size_t n) noexcept;
// Whole blocks of 64 bytes from `from` on, as long as they end by `to`; returns where the
// bytes left for the plain version begin.
std::size_t mark_records_avx2(const char* p, std::size_t size, std::size_t from, std::size_t to,
                              mark_state& state, record_marks& marks) noexcept;

// AVX-512 versions (kernels_x86.cpp), with the byte and word instructions.
std::size_t invalid_utf8_avx512(const unsigned char* p, std::size_t n) noexcept;
// At least 64 bytes; the validation, with the counts of `scan_block`.
std::size_t invalid_utf8_counting_avx512(const unsigned char* p, std::size_t n,
                                         std::span<byte_counts> counts_before) noexcept;
std::size_t non_ascii_avx512(const char* p, std::size_t n) noexcept;
line_scan line_avx512(separator_scan& scan, const char* bytes, std::size_t n) noexcept;
byte_counts line_feeds_and_quotes_avx512(const char* p, std::size_t n) noexcept;
std::size_t first_needle_avx512(const char* p, std::size_t n,
                                std::span<const needle> needles) noexcept;
#endif

}  // namespace rowpeek::kernels
