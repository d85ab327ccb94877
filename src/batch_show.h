// Showing records many at a time.
//
// Once the pager is off and the output is no terminal, nobody waits between records, and
// reading them one physical line at a time would cost far more than composing them. The lines
// already read are marked instead, a stretch at a time (`mark_records`): the marks cut every
// record into its fields at once, the chosen field is tested when there are keywords, and each
// record that shows is composed straight into the held output. A record over several lines is
// cut the same way; only its fields that span lines are copied with the join text in place of
// each line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "kernels.h"
#include "main.h"

namespace rowpeek {

// The rule under each record shown: 63 hyphens.
inline constexpr std::string_view RECORD_RULE =
    "---------------------------------------------------------------\n";

// A field the record does not have counts as empty, both for the test and on screen.
inline std::string_view field_or_empty(const std::vector<std::string_view>& fields,
                                       std::uint64_t i) {
    return i < fields.size() ? fields[i] : std::string_view{};
}

// The size of one record as shown, its bytes as they are: an empty line, one line per title
// (label, field, line feed), and the rule; and the record composed at `p`, which has that room.
// `labels` comes from `field_labels`.
std::size_t record_size(const std::vector<std::string>& labels,
                        const std::vector<std::string_view>& gyou);
void compose_record(char* p, const std::vector<std::string>& labels,
                    const std::vector<std::string_view>& gyou);

// The search condition on one field, as `matches_condition` tests it on the field's upper
// case. A field of ASCII alone is searched in place for the keywords with their letters in
// either case, which is exactly whether its upper case holds them; a keyword that is not ASCII
// cannot be in it at all. Any other field meets it where it holds the keywords' own bytes (a
// keyword is upper case, and the upper case of a field keeps the characters that are), and
// fails it where it holds none of the byte strings one of which every field that meets the
// condition holds; only the rest are upper-cased into `upper` and tested.
struct field_test {
    short_needle keys[2];
    bool key_is_ascii[2] = {false, false};
    // One keyword, ASCII and not empty: a field known to be ASCII needs its test alone.
    bool one_ascii_key = false;
    // The byte strings, made ready: a memo that does not hold 契約更新 is not upper-cased to
    // learn that its upper case does not either. Empty when they are unknown or too many to
    // test one after another.
    std::vector<short_needle> must_hold_one;
    // For each of them, the keyword (0 or 1) whose own test answers for it, or NO_KEY.
    std::vector<std::uint8_t> same_as_key;
    std::string upper;
};

// Up to this many byte strings a field must hold one of are tested before upper-casing it.
inline constexpr std::size_t MUST_HOLD_MOST = 4;
inline constexpr std::uint8_t NO_KEY = 2;

// `must_hold_one`: the byte strings one of which every field that meets the condition holds,
// whatever its characters (the look-ahead's needles and specials, where it is usable), or none.
field_test make_field_test(const run_state& run, simd_level level,
                           std::span<const needle> must_hold_one);

// `field_meets_condition` for any field and keywords.
bool field_meets_condition_in_general(field_test& test, const run_state& run,
                                      std::string_view field, std::size_t readable,
                                      simd_level level, bool known_ascii);

// `readable` bytes from the field's start can be read, its own and more. `known_ascii` when the
// field is known to be ASCII alone, as a stretch the look-ahead's scan found ASCII is.
inline bool field_meets_condition(field_test& test, const run_state& run, std::string_view field,
                                  std::size_t readable, simd_level level,
                                  bool known_ascii = false) {
    // The test of nearly every record of an English file after r, made where it is called:
    // the calls in between would cost about as much as the test.
    if (known_ascii && test.one_ascii_key) {
        return short_text_holds(field, readable, test.keys[0], level);
    }
    return field_meets_condition_in_general(test, run, field, readable, level, known_ascii);
}

// What the batches keep from one call to the next: the pieces records are composed of, the
// test, and the buffers every batch reuses.
struct batch_show {
    simd_level level = simd_level::plain;
    // Piece k, for each title k, is a line feed and label k ("\n0 id : "); the last piece is a
    // line feed alone, which ends the last field. A record is piece 0, field 0, piece 1, ...,
    // the last piece and the rule. `pieces` holds them one after the other, with room behind
    // the last, so that each is copied with whole 16-byte moves.
    std::string pieces;
    std::vector<std::string_view> pieces_by_title;  // into `pieces`, one more than there are titles
    // When no piece is longer than two 16-byte moves, the pieces again, each in a slot of
    // `slot_moves` moves of its own (one where every piece fits in one, as in most files; two
    // where labels are longer, as three kanji and a number make one): each is copied from its
    // slot without a loop, the second move only for a piece that needs it (the pieces come in
    // the same order in every record, so the test is foreseen). Empty, and `slot_moves` 0,
    // otherwise.
    std::string piece_slots;
    std::size_t slot_moves = 0;
    std::size_t fixed_size = 0;  // of a record's pieces and rule together
    field_test test;
    // The marks of one group of lines at a time, and the line feeds inside the record still
    // open from the groups before.
    std::vector<std::uint32_t> separators;
    std::vector<record_end> ends;
    std::vector<std::uint32_t> inner;
    std::uint64_t pending_inner = 0;
    // The chosen field of each record that ends in the group, and whether it holds the
    // keyword, where the records are ASCII and one ASCII keyword tests them all at once.
    std::vector<std::string_view> group_fields;
    std::vector<std::uint8_t> group_held;
    // A record over several lines that began in a group before is joined and cut as the
    // line-by-line path cuts it; `joined` also holds the chosen field of one that did not.
    std::vector<std::string> labels;
    std::string joined;
    std::vector<std::string_view> gyou;
};

// `labels` comes from `field_labels`, one for each title of `run`; `must_hold_one` as for
// `make_field_test`.
batch_show make_batch_show(const run_state& run, const std::vector<std::string>& labels,
                           simd_level level, std::span<const needle> must_hold_one = {});

// With keywords, records that follow one another without a match hand the pass back to the
// look-ahead, which passes over lines with no keyword at all far faster than they are cut.
inline constexpr std::size_t MISSES_BEFORE_LOOK_AHEAD = 16;

struct batch_result {
    std::size_t bytes = 0;  // whole records (and empty lines between them) from the start
    std::uint64_t line_feeds = 0;
    bool output_failed = false;
};

// Shows the records of `lines[0, limit)` that meet the condition of `run` (every record when
// `run.d_key`), in order, into the held text of `out`. `lines` are whole lines that begin
// where no record is open; `limit` is the start of a line, below 2 GiB. Stops before a record
// that does not end before `limit`, which the line-by-line path then reads; with keywords also
// after MISSES_BEFORE_LOOK_AHEAD records in a row that do not match. `lines[0, ascii)` is known
// to be ASCII alone.
batch_result show_batch(batch_show& batch, const run_state& run, output_stream& out,
                        std::string_view lines, std::size_t limit, std::size_t ascii = 0);

}  // namespace rowpeek
