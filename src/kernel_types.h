// The values the byte kernels take and return, apart from the kernels themselves: the
// dispatch (kernels.h) and the versions (kernels_plain.h) both build on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rowpeek {

// In order: each level runs on any processor that runs the one after it. `avx2` needs the bit
// instructions (BMI, POPCNT) and the carry-less multiply (PCLMUL) that every processor with
// AVX2 has. `avx512` needs the byte and word instructions (AVX-512BW) and the byte permutes
// (AVX-512VBMI) besides the foundation, and the bit gathers (BMI2) that every such processor
// has; a processor without them runs `avx2`.
enum class simd_level { plain, sse2, avx2, avx512 };

// Line feeds and double quotes counted together (`count_line_feeds_and_quotes`).
struct byte_counts {
    std::uint64_t line_feeds = 0;
    std::uint64_t double_quotes = 0;
};

// The strides in which `scan_block` counts a block, and what else it finds there.
inline constexpr std::size_t COUNT_STRIDE = 4096;

// The most needles the AVX2 and the AVX-512 needle searches take at once.
inline constexpr std::size_t NEEDLES_AT_ONCE_AVX2 = 16;
inline constexpr std::size_t NEEDLES_AT_ONCE_AVX512 = 8;

struct block_scan {
    std::size_t first_non_ascii = 0;
    std::size_t first_invalid = 0;
};

// A byte string to look for; with `ascii_letters_either_case`, the ASCII letters of `bytes`
// (given in upper case) match in either case and every other byte exactly. `alternatives`,
// when not empty, is as long as `bytes` and names a second byte each position also accepts
// (the same byte where there is none): full-width letters, for one, differ between the cases
// in two of their three bytes.
//
// `first_probe` and `second_probe` are the positions a vector search compares first, before
// the whole needle: the rarest byte, and the rarest of the rest as far from it as the ranks
// allow, since neighbouring bytes often belong to one common character. Choosing them takes a
// pass over the needle, so `make_needle` does it once, not every search of a block; any
// positions inside `bytes` give the same results, only more slowly.
struct needle {
    std::string bytes;
    bool ascii_letters_either_case = false;
    std::string alternatives;
    std::size_t first_probe = 0;
    std::size_t second_probe = 0;
};

// A needle with its probes chosen by fixed ranks of how common each byte is in CSV text in
// English or Japanese; linear in the length of `bytes`.
needle make_needle(std::string bytes, bool ascii_letters_either_case = false,
                   std::string alternatives = {});

// How often each byte value occurs in a stretch of text.
using byte_frequencies = std::array<std::uint32_t, 256>;

// Adds the bytes of `text` to `counts`. A sample of a block, so at most a few MiB: the counts
// must not overflow.
void count_bytes(std::string_view text, byte_frequencies& counts) noexcept;

// Chooses the probes of `n` again, by how often their bytes occur in `counts`, taken from the
// file being searched. Fixed ranks go wrong where a byte rare in text fills a column: every
// x of the addresses at example.jp would make a candidate that stops the search.
void rank_probes_by(needle& n, const byte_frequencies& counts);

// A needle made ready once for testing many short texts, as a batch tests the chosen field of
// every record: each byte as it compares after setting `fold` (bit 0x20 for an ASCII letter
// that matches in either case, nothing for a byte that matches exactly), and the needle's
// probes. Not `usable` for a needle longer than SHORT_NEEDLE_MOST, empty, or with
// alternatives: `short_text_holds` then searches the slow way.
inline constexpr std::size_t SHORT_NEEDLE_MOST = 32;

struct short_needle {
    needle whole;
    bool usable = false;
    // Where the probes of `whole` stand, worked out once rather than for every text.
    std::size_t first_at = 0;
    std::size_t second_at = 0;
    std::array<char, SHORT_NEEDLE_MOST> folded{};
    std::array<char, SHORT_NEEDLE_MOST> fold{};
};

short_needle make_short_needle(const needle& n);

// How far from a text's start `short_text_holds` may load.
inline constexpr std::size_t SHORT_TEXT_REACH = 96;

// What `count_commas_before_quote` returns for a text that holds a double quote.
inline constexpr std::size_t HOLDS_QUOTE = static_cast<std::size_t>(-1);

// What `scan_line` finds in one line.
struct line_scan {
    std::size_t length = 0;
    std::size_t double_quotes = 0;
    std::size_t separators = 0;
};

// How far past the last double quote `mark_state::past_last_quote` may lie: the vector
// version notes only that a quote is among the 4 KiB it marks at a time.
inline constexpr std::size_t QUOTE_END_SLACK = 4096;

// What `mark_records` carries from one stretch of text to the next, so that a file can be
// marked in pieces that end anywhere.
struct mark_state {
    bool in_quotes = false;    // a quoted field is open: its commas do not separate
    bool odd_quotes = false;   // an odd number of double quotes since the last record ended
    bool after_quote = false;  // the last byte marked was a double quote
    // No double quote is marked at or past this offset, which is 0 before any and at most
    // QUOTE_END_SLACK past the last one: a record that begins there has no quoted field, and
    // its fields are its bytes as they stand.
    std::size_t past_last_quote = 0;
};

// The line feed that ends a record, and how many separators were marked before it.
struct record_end {
    std::uint32_t at = 0;
    std::uint32_t separators_before = 0;
};

// Where `mark_records` appends what it finds, as offsets into the text marked, and how much
// each array holds. Before a call, each needs room for as many more entries as there are bytes
// to mark, and MARK_SLACK besides: the vector versions write a few entries past the last one
// they keep.
struct record_marks {
    std::uint32_t* separators = nullptr;
    std::size_t separator_count = 0;
    record_end* ends = nullptr;
    std::size_t end_count = 0;
    std::uint32_t* inner = nullptr;  // line feeds inside a record over several lines
    std::size_t inner_count = 0;
};

inline constexpr std::size_t MARK_SLACK = 64;

}  // namespace rowpeek
