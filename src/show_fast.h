// The fast show path's pieces that need no search state: one record composed from the marks
// of its line, and whether a field is ASCII alone, to be searched without upper-casing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kernel_types.h"

namespace rowpeek {

// The widest move the composer makes: what must be readable after a label, and free after the
// room a record is known to need.
inline constexpr std::size_t COMPOSE_MOVE = 64;

// What stays the same from record to record: the labels packed one after the other with
// COMPOSE_MOVE bytes after the last, the rule under each record, the field tested.
struct record_layout {
    const char* labels = nullptr;
    const std::size_t* label_starts = nullptr;  // `count` + 1 of them
    std::size_t count = 0;
    std::string_view rule;
    std::uint64_t chosen = 0;
    const char* readable_end = nullptr;  // the bytes of the lines can be read up to here
};

// One line's record, and where the marks of the next begin.
struct marked_line {
    std::size_t k = 0;             // in: the line's first mark; out: the one after its line feed
    std::size_t line_start = 0;    // in: its offset from the marks' base; out: the next line's
    std::size_t chosen_start = 0;  // out: the tested field, quotes and all; empty if missing
    std::size_t chosen_end = 0;
    bool empty = false;  // out: nothing but a carriage return, if that: no record
};

// Composes at `p` the record of the line whose marks (as `mark_fields` stores them, up to and
// including its line feed) begin at `line.k`, exactly as `line_items` and the shown layout
// cut and lay it out, and returns its end. The room at `p` is at least the line's length plus
// the labels, a line feed for each, the rule, one more line feed, and COMPOSE_MOVE.
char* compose_marked_line(char* p, const char* base, const std::uint32_t* marks,
                          const record_layout& layout, marked_line& line,
                          simd_level level) noexcept;

// Finds, as `compose_marked_line` does, the tested field of the line whose marks begin at
// `line.k`, and moves `line` on to the next, composing nothing: for lines that will likely not
// match.
void skim_marked_line(const char* base, const std::uint32_t* marks, std::uint64_t chosen,
                      marked_line& line) noexcept;

// ---------------------------------------------------------------------------------------------
// Fields of ASCII: the upper case of such a field holds a keyword of ASCII exactly where the
// field holds the keyword's needle with its letters in either case, so the field is searched
// in place. Fields are short: eight bytes at a time.

// The eight bytes at `p`, of which only those before `end` are read.
inline std::uint64_t load_word(const char* p, const char* end) {
    std::uint64_t word = 0;
    if (end - p >= 8) {
        std::memcpy(&word, p, 8);
        return word;
    }
    for (std::size_t i = 0; p + i < end; ++i) {
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return word;
}

// True when `text` holds no byte above 0x7F. Bytes up to `readable_end` (at or after the end of
// `text`) may be read.
inline bool ascii_only(std::string_view text, const char* readable_end) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) any |= load_word(p + i, readable_end);
    if (i < n) any |= load_word(p + i, readable_end) & ((1ULL << (8 * (n - i))) - 1);
    return (any & 0x8080808080808080ULL) == 0;
}

}  // namespace rowpeek
