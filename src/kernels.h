// The byte kernels: the loops over whole blocks and lines that the program spends its time in.
//
// Each kernel has a plain version (kernels_plain.cpp), the reference the vector versions are
// tested against and the one used off x86-64, and vector versions (kernels_x86.cpp). The level
// is asked of the processor once, when the program starts, and passed to every call, so that
// tests can run each version on any machine that has it. Every kernel dispatches the same way:
// one switch over the level, and a level without a version of its own names the version it
// runs instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernel_types.h"

namespace rowpeek {

// The best level this processor runs. The only place that asks the processor; `main` calls it
// once and hands the answer on.
simd_level detect_simd_level() noexcept;

// ---------------------------------------------------------------------------------------------
// UTF-8 validation. Versions: plain, AVX2, AVX-512; SSE2 runs the plain one.
//
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence at the end. NUL is valid. Returns the offset of the first byte of the first
// sequence that is not well-formed, or `text.size()` when the whole text is valid.
std::size_t find_invalid_utf8(std::string_view text, simd_level level) noexcept;

inline bool is_valid_utf8(std::string_view text, simd_level level) noexcept {
    return find_invalid_utf8(text, level) == text.size();
}

// ---------------------------------------------------------------------------------------------
// Non-ASCII scan. Versions: plain, AVX2, AVX-512; SSE2 runs the plain one.
//
// Offset of the first byte of `text` that is not ASCII, or `text.size()`.
std::size_t find_non_ascii(std::string_view text, simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Line-feed and quote counting. Versions: plain, SSE2, AVX2, AVX-512.
//
// Counts line feeds (lines passed over) and double quotes (their parity says whether a record
// is open at the end of `text`) in one pass.
byte_counts count_line_feeds_and_quotes(std::string_view text, simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Block scan: the first pass over a block of lines just read. Versions: plain (the kernels
// above, one after the other), AVX2, AVX-512; SSE2 runs the plain one with its own kernels.
// The AVX2 one counts and proves ASCII in one pass, and validates from the first stride that
// is not ASCII.
//
// What `find_non_ascii` and `find_invalid_utf8` return for `text`, and its line feeds and
// quotes, counted in strides so that any stretch of the block can be counted later from the
// table and at most two partial strides: `counts_before[k]` gets the counts of the first
// `k * COUNT_STRIDE` bytes, for each k from 0 to `text.size() / COUNT_STRIDE`; the span must
// hold that many entries (see `COUNT_STRIDE`).
block_scan scan_block(std::string_view text, std::span<byte_counts> counts_before,
                      simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Double-quote counting. Versions: plain, SSE2, AVX2; AVX-512 runs the AVX2 one.
//
// The double quotes of `text`: of one line, or of the stretch before a keyword found in
// another column, whose quotes say whether a record is open there. The vector versions count
// the bytes after their last whole vector among the bytes of the one that ends the text (the
// AVX2 version takes a text shorter than 32 bytes to the SSE2 one).
std::size_t count_double_quotes(std::string_view text, simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Needle search. Versions: plain, AVX2, AVX-512; SSE2 runs the plain one.

// The first offset of `text` where any of `needles` occurs, or `text.size()` when none does.
// An empty needle occurs at 0. Every version compares the whole needle wherever it may start
// (the vector ones where its probes fit), so the cost can grow with the text times the needle's
// length; the look-ahead hands it needles of at most 256 bytes. The vector versions take at
// most `needles_at_once` needles (more go to the plain one) and search a short text, as one
// field is, with masked loads (AVX-512) or in a copy padded with zeros (AVX2); both compare
// three or more characters that are not ASCII by their first two bytes together.
std::size_t find_first_needle(std::string_view text, std::span<const needle> needles,
                              simd_level level) noexcept;

// How many needles `find_first_needle` takes at once at `level`: at AVX2 sixteen, as many
// characters as a keyword's letters come from, searched by their first two bytes in one pass;
// elsewhere as many as the AVX-512 version takes.
constexpr std::size_t needles_at_once(simd_level level) noexcept {
    return level == simd_level::avx2 ? NEEDLES_AT_ONCE_AVX2 : NEEDLES_AT_ONCE_AVX512;
}

// ---------------------------------------------------------------------------------------------
// Short-text test. Versions: plain, AVX2; SSE2 runs the plain one, AVX-512 the AVX2 one.
//
// Whether `text` holds `n`, as `find_first_needle` with the needle alone finds; meant for texts
// of a field's length, tested one after another with one needle made ready once. A text longer
// than 64 bytes, or a needle that is not usable, goes to `find_first_needle`. `readable` bytes
// from the text's start can be read, the text's own and more: where they are SHORT_TEXT_REACH
// or more, the vector version loads straight from there (the bytes past the text only ever
// stand where no start of the needle fits), and otherwise from a copy.

bool short_text_holds(std::string_view text, std::size_t readable, const short_needle& n,
                      simd_level level) noexcept;

// `short_text_holds` for each of `texts`, into `held` (1 or 0, one for each): the chosen
// fields of many records tested in one call. Nothing at or past `readable_end` is read.
void short_texts_hold(std::span<const std::string_view> texts, const char* readable_end,
                      const short_needle& n, simd_level level, std::uint8_t* held) noexcept;

// ---------------------------------------------------------------------------------------------
// Field number. Versions: plain, eight bytes at a time; AVX2, 64 bytes at a time, where that
// much can be read (AVX-512 runs the AVX2 one). The texts are the starts of lines, so 64 bytes
// nearly always settle the count.
//
// The commas at the start of `text` up to its first double quote, counted up to `enough`:
// `enough` when `text` holds that many before any quote, `HOLDS_QUOTE` when a quote comes
// first, and otherwise how many it holds. Where a line starts a record, every comma before its
// first quote separates, so the count for the bytes before a position is the number of the
// field the position is in, when no quote stands before it. `readable` bytes from the text's
// start can be read, its own and more; only its own are counted.
std::size_t count_commas_before_quote(std::string_view text, std::size_t readable,
                                      std::size_t enough, simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Separator scan. Versions: plain, SSE2, AVX2; AVX-512 runs the AVX2 one.
//
// Stores, in order, the positions of the commas of `line_org` that separate fields, up to
// `positions.size()` of them, and returns how many it stored. A comma followed by a double
// quote opens a quoted field, one preceded by a double quote closes it, and any other
// separates only outside one.
std::size_t find_separators(std::string_view line_org, std::span<std::size_t> positions,
                            simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Line scan. Versions: plain, AVX2, AVX-512; SSE2 runs the plain one.
//
// One pass over the line at the start of `text`, up to its first line feed or the end: its
// length without the line feed, its double quotes, and its separators, stored in
// `positions` exactly as `find_separators` stores those of the line (a carriage return at its
// end changes nothing there).
line_scan scan_line(std::string_view text, std::span<std::size_t> positions,
                    simd_level level) noexcept;

// ---------------------------------------------------------------------------------------------
// Record marks. Versions: plain, AVX2; SSE2 runs the plain one, AVX-512 the AVX2 one.
//
// Marks `text[from, to)`, continuing from `state`, for cutting many records at once: appends
// to `marks`, in order, the offset of every comma that separates fields (by the rules of
// `find_separators`), of every line feed that ends a record, with the count of separators
// marked before it, and of every line feed inside a record. A record ends at a line feed with an
// even number of double quotes since the last one that ended a record: a line with an odd number
// opens a record over several lines, and the next line with an odd number closes it. The quoted
// state starts anew with each record. The byte at `to`, when `text` has one, is read: whether a
// quote follows the last comma. Offsets fit in 32 bits: `text` is shorter than 4 GiB.
void mark_records(std::string_view text, std::size_t from, std::size_t to, mark_state& state,
                  record_marks& marks, simd_level level) noexcept;

}  // namespace rowpeek
