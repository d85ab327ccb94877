// The fast show path's pieces that need no search state: one record composed from the marks
// of its line, and a field of ASCII tested against a keyword without upper-casing it.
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

// ---------------------------------------------------------------------------------------------
// Fields of ASCII against a keyword: eight bytes at a time. Fields are short, a few dozen
// bytes at most, where a vector search costs more to set up than this one does to finish.

// A keyword of ASCII alone (in upper case, as the dialogue keeps it) with what the test of a
// field needs: its bytes with the letters lowered, and 0x20 where it has a letter, so that
// `byte | fold == lower` holds exactly for the byte and the other case of a letter.
struct ascii_key {
    std::string lower;
    std::string fold;
    std::uint64_t head = 0;       // the first eight bytes (or fewer) of `lower`, as a word
    std::uint64_t head_fold = 0;  // of `fold`
    std::uint64_t head_keep = 0;  // ones over the bytes of the head
};

inline ascii_key make_ascii_key(std::string_view key_upper) {
    ascii_key key;
    for (const char c : key_upper) {
        const bool letter = c >= 'A' && c <= 'Z';
        key.lower += letter ? static_cast<char>(c | 0x20) : c;
        key.fold += letter ? '\x20' : '\0';
    }
    const std::size_t head = key.lower.size() < 8 ? key.lower.size() : 8;
    std::memcpy(&key.head, key.lower.data(), head);
    std::memcpy(&key.head_fold, key.fold.data(), head);
    key.head_keep = head == 8 ? ~0ULL : (1ULL << (8 * head)) - 1;
    return key;
}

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

// Whether the upper case of `field` (ASCII alone) holds the keyword: compared where it may
// start, its first eight bytes as one word. Bytes up to `readable_end` (at or after the end of
// `field`) may be read.
inline bool holds_ascii_key(std::string_view field, const ascii_key& key,
                            const char* readable_end) {
    const std::size_t m = key.lower.size();
    if (m > field.size()) return false;
    const char* const p = field.data();
    for (std::size_t i = 0; i + m <= field.size(); ++i) {
        if (((load_word(p + i, readable_end) | key.head_fold) & key.head_keep) != key.head)
            continue;
        std::size_t j = 8;
        while (j < m && (p[i + j] | key.fold[j]) == key.lower[j]) ++j;
        if (j >= m) return true;
    }
    return false;
}

}  // namespace rowpeek
