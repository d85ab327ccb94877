// Passing over lines that cannot show anything.
//
// While no record is open, a line with an even number of double quotes is a record of its own
// (or, when empty, nothing at all). If such a line cannot contain the keyword, it shows
// nothing, and reading it line by line would only cost time. The search pass therefore looks
// ahead through the lines already read for the next line that needs the full treatment: one
// that opens a multi-line record, one that is not valid UTF-8, or one that may hold a match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels.h"

namespace rowpeek {

// What one scan of the look-ahead found, for the file offsets the pass has reached since: the
// offset of the start of the next line it flags, or, when `found` is false, that no line flags
// before `at`. Kept so that the same bytes are not scanned again after each record shown.
struct scan_memo {
    std::uint64_t at = 0;
    bool found = false;
};

// A look-ahead that knows no column: every line that holds a keyword anywhere is flagged.
inline constexpr std::uint64_t ANY_COLUMN = ~std::uint64_t{0};

struct look_ahead {
    // False when every line may match (no keyword, or too many characters could bring one in):
    // then nothing is passed over.
    bool usable = false;
    simd_level level = simd_level::plain;
    // The field the keywords are looked for in, counting from 0. A keyword found where the
    // separators before it prove it in another field does not flag its line: in a column of
    // e-mail addresses or comments, a name's letters can stand on every line.
    std::uint64_t column = ANY_COLUMN;
    // The needles' probes have been chosen again by the bytes of the file's first lines.
    bool ranked_by_file = false;
    // How close together keywords in other columns come: `passed` of them since file offset
    // `passing_from`. Where they come close, the lines before `walk_until` are walked one by
    // one, testing the chosen field of each.
    std::uint64_t passed = 0;
    std::uint64_t passing_from = 0;
    std::uint64_t walk_until = 0;
    // A line can match only if it contains one of `needles`, or one of `specials`: non-ASCII
    // characters whose upper case brings in ASCII letters of a keyword where they can make part
    // of it (ſ becomes S, ﬃ FFI). A needle from a long keyword is a piece of it, so that no
    // offset costs more than that piece to compare; an ASCII keyword's needle may be the run of
    // its bytes that nothing else upper-cases into, and then it has no specials.
    std::vector<needle> needles;
    std::vector<needle> specials;
    // Each special as the set-up made it: the character alone, and the needles that stand for
    // it with what must stand beside it where it makes part of a keyword (the keyword's byte
    // there, or a character whose upper case gives that byte; empty where some place it can
    // take in a keyword has nothing beside it, or too many characters could stand there).
    // `specials` is made of these: the needles beside it once the special has shown itself
    // `common` (ı in Turkish text; Zı is seldom), the character alone before. The file's first
    // lines show it common, or its stopping the search further on: `hits` times from file
    // offset `hits_from` on, as in a file whose Turkish part comes late.
    struct special_state {
        needle alone;
        std::vector<needle> beside;
        bool common = false;
        std::uint32_t hits = 0;
        std::uint64_t hits_from = 0;
    };
    std::vector<special_state> special_states;
    bool specials_to_choose = false;  // one turned common: `specials` is to be made again
    // The needles made ready for testing one field after another, where there are few enough
    // that testing each costs less than one search for all: otherwise empty.
    std::vector<short_needle> short_needles;
    std::vector<short_needle> short_specials;
    // What the scans found so far.
    // The last UTF-8 scan, from offset `ascii_from` on, saw only ASCII before `ascii_until`.
    std::uint64_t ascii_from = 0;
    std::uint64_t ascii_until = 0;
    scan_memo bad_utf8;
    // The line feeds and quotes the last UTF-8 scan counted from file offset `counted_from`
    // on, stride by stride, up to `counted_to`: passing over any stretch between them counts
    // at most two partial strides. The table grows only with the read buffer.
    std::uint64_t counted_from = 0;
    std::uint64_t counted_to = 0;
    std::vector<byte_counts> counts_before;
    scan_memo special;
    scan_memo needle_hit;
};

// A look-ahead for records that match when their field holds one of `keys_upper` (keywords in
// upper case): one for a single keyword or two joined by AND (the first alone is a necessary
// condition), two for OR. An empty list, or an empty keyword, makes it unusable.
// With a `column`, only keywords that may lie in that field flag a line.
look_ahead make_look_ahead(std::span<const std::string_view> keys_upper, simd_level level,
                           std::uint64_t column = ANY_COLUMN);

struct passable_lines {
    std::size_t bytes = 0;         // from the start of the lines given
    std::uint64_t line_feeds = 0;  // the lines these bytes hold
};

// How much of `lines` (whole lines, each ending with its line feed, starting at file offset
// `pos` with no record open there) can be passed over. A record whose lines hold no keyword
// shows nothing, whether it spans lines or not; so everything up to the first line that may
// match or is not valid UTF-8 goes, except a record still open there, which must be read from
// its start.
passable_lines lines_to_pass_over(look_ahead& ahead, std::string_view lines, std::uint64_t pos);

// Start of the line in `lines` (whole lines, each ending with its line feed) that holds
// offset `i`.
std::size_t line_start_of(std::string_view lines, std::size_t i);

}  // namespace rowpeek
