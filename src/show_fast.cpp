/*
 * Turns one line, given the offsets of its separators and line feed, into the text shown for its
 * record, or merely finds the tested field. `marked_line` carries the state: a call starts at its
 * `k` and `line_start` and leaves both at the next line, so lines go in order over one base and
 * one list of marks. Fixed-width moves may spill past the bytes wanted; later writes cover the
 * spill, and the spare room at the end takes the last. Composing and skimming cut fields by the
 * same rules, so a change to one belongs in the other.
 */
#include "show_fast.h"

#include "csv_records.h"

namespace rowpeek {

namespace {

// Copies `n` bytes in MOVE-byte moves: one when they are that few and the source has MOVE
// readable bytes, else as many as it takes, the last ending where the bytes end. The bytes
// written beyond `n` are overwritten by what follows.
template <std::size_t MOVE>
[[gnu::always_inline]] inline char* copy_piece(char* to, const char* from, std::size_t n,
                                               const char* readable_end) {
    if (n <= MOVE && MOVE <= static_cast<std::size_t>(readable_end - from)) {
        std::memcpy(to, from, MOVE);
    } else if (n < MOVE) {
        std::memcpy(to, from, n);
    } else {
        // With n = 40 and MOVE = 16, the loop moves bytes 0 to 31 and the final move covers 24 to
        // 39. The overlap rewrites equal bytes, and nothing past n is read or written.
        for (std::size_t k = 0; k + MOVE < n; k += MOVE) std::memcpy(to + k, from + k, MOVE);
        std::memcpy(to + n - MOVE, from + n - MOVE, MOVE);
    }
    return to + n;
}

template <std::size_t MOVE>
[[gnu::always_inline]] inline char* copy_label(char* to, const record_layout& layout,
                                               std::size_t i) {
    const std::size_t start = layout.label_starts[i];
    const char* const from = layout.labels + start;
    // COMPOSE_MOVE bytes are readable from the start of any label, thanks to the padding after the
    // last, so a label of at most MOVE bytes takes a single move.
    return copy_piece<MOVE>(to, from, layout.label_starts[i + 1] - start, from + COMPOSE_MOVE);
}

// Instantiated once for each width of move, each compiled for the processor that has it.
template <std::size_t MOVE>
[[gnu::always_inline]] inline char* compose(char* p, const char* base, const std::uint32_t* marks,
                                            const record_layout& layout, marked_line& line) {
    *p++ = '\n';
    std::size_t i = 0;
    std::size_t k = line.k;
    std::size_t start = line.line_start;
    // A line that lacks the tested field leaves this range empty.
    line.chosen_start = 0;
    line.chosen_end = 0;
    std::uint32_t mark;
    // Once the separator table of `line_items` would be full, the rest of the line, commas
    // and all, is the last field.
    while (base[mark = marks[k++]] != '\n') {
        if (i >= FIELD_TABLE_SIZE) continue;
        if (i < layout.count) {
            p = copy_label<MOVE>(p, layout, i);
            const std::string_view field =
                without_quotes(std::string_view(base + start, mark - start));
            p = copy_piece<MOVE>(p, field.data(), field.size(), layout.readable_end);
            *p++ = '\n';
        }
        if (i == layout.chosen) {
            line.chosen_start = start;
            line.chosen_end = mark;
        }
        ++i;
        start = mark + 1;
    }
    const std::size_t feed = mark;
    // The first test keeps the look-back inside this line. For "ab\r\n" at offset 10, `feed` is 13
    // and `end` is 12.
    const std::size_t end = feed > line.line_start && base[feed - 1] == '\r' ? feed - 1 : feed;
    line.empty = end == line.line_start;
    line.k = k;
    line.line_start = feed + 1;
    // The leading line feed is already counted in `p` here, so `empty` is what tells the caller
    // that there is no record.
    if (line.empty) return p;
    if (i < layout.count) {
        p = copy_label<MOVE>(p, layout, i);
        const std::string_view field = without_quotes(std::string_view(base + start, end - start));
        p = copy_piece<MOVE>(p, field.data(), field.size(), layout.readable_end);
        *p++ = '\n';
    }
    if (i == layout.chosen) {
        line.chosen_start = start;
        line.chosen_end = end;
    }
    // A field the record does not have shows empty.
    for (std::size_t j = i + 1; j < layout.count; ++j) {
        // With four titles and the line "a,b", `i` ends at 1 and the labels 2 and 3 are written
        // with nothing after them.
        p = copy_label<MOVE>(p, layout, j);
        *p++ = '\n';
    }
    const std::string_view rule = layout.rule;
    // The readable end is the rule's own end, so a rule shorter than MOVE is copied at its exact
    // length.
    return copy_piece<MOVE>(p, rule.data(), rule.size(), rule.data() + rule.size());
}

char* compose_plain(char* p, const char* base, const std::uint32_t* marks,
                    const record_layout& layout, marked_line& line) {
    return compose<16>(p, base, marks, layout, line);
}

#if defined(__x86_64__)
// Inlining the template here gives its moves this target's instructions; a processor without them
// cannot run the function, hence the choice by `level`.
__attribute__((target("avx2"))) char* compose_avx2(char* p, const char* base,
                                                   const std::uint32_t* marks,
                                                   const record_layout& layout, marked_line& line) {
    return compose<32>(p, base, marks, layout, line);
}

__attribute__((target("avx512f,avx512bw"))) char* compose_avx512(char* p, const char* base,
                                                                 const std::uint32_t* marks,
                                                                 const record_layout& layout,
                                                                 marked_line& line) {
    return compose<64>(p, base, marks, layout, line);
}
#endif

}  // namespace

void skim_marked_line(const char* base, const std::uint32_t* marks, std::uint64_t chosen,
                      marked_line& line) noexcept {
    std::size_t i = 0;
    std::size_t k = line.k;
    std::size_t start = line.line_start;
    line.chosen_start = 0;
    line.chosen_end = 0;
    std::uint32_t mark;
    // The separators past a full table of `line_items` belong to the last field.
    while (base[mark = marks[k++]] != '\n') {
        if (i >= FIELD_TABLE_SIZE) continue;
        if (i == chosen) {
            line.chosen_start = start;
            line.chosen_end = mark;
        }
        ++i;
        start = mark + 1;
    }
    const std::size_t feed = mark;
    const std::size_t end = feed > line.line_start && base[feed - 1] == '\r' ? feed - 1 : feed;
    line.empty = end == line.line_start;
    line.k = k;
    line.line_start = feed + 1;
    // The last field ends at the line feed and not at a separator, so the loop above cannot have
    // recorded it.
    if (!line.empty && i == chosen) {
        line.chosen_start = start;
        line.chosen_end = end;
    }
}

char* compose_marked_line(char* p, const char* base, const std::uint32_t* marks,
                          const record_layout& layout, marked_line& line,
                          simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx512:
            return compose_avx512(p, base, marks, layout, line);
        case simd_level::avx2:
            return compose_avx2(p, base, marks, layout, line);
#endif
        // Also takes the wider levels where their cases are not compiled in.
        default:
            return compose_plain(p, base, marks, layout, line);
    }
}

}  // namespace rowpeek
