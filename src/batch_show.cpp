#include "batch_show.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "csv_records.h"

namespace rowpeek {

namespace {

// The width of the moves records are composed with. Sixteen bytes cost one store wherever
// they land; a wider store that straddles its own width costs more than two of these.
constexpr std::size_t MOVE = 16;

// The lines are marked this much at a time, and cut while the marks are in the first cache.
constexpr std::size_t GROUP_BYTES = 4096;

// The room asked of the held text at a time, besides what the next group needs.
constexpr std::size_t ROOM_STEP = 64 * 1024;

inline void move16(char* to, const char* from) {
    std::memcpy(to, from, MOVE);
}

// Copies `n` bytes with whole moves, reading and writing up to MOVE - 1 bytes past both ends;
// what is written past the end is overwritten by what follows.
inline char* copy_by_moves(char* to, const char* from, std::size_t n) {
    move16(to, from);
    if (n > MOVE) {
        for (std::size_t i = MOVE; i < n; i += MOVE) move16(to + i, from + i);
    }
    return to + n;
}

// Where a record's last field ends: before the carriage return of a CR LF, which the line
// reader takes off with the line feed.
inline std::uint32_t last_field_end(const char* text, std::uint32_t from, std::uint32_t end) {
    return end > from && text[end - 1] == '\r' ? end - 1 : end;
}

// The field `text[from, until)` without one pair of surrounding quotes.
inline std::string_view unquoted(const char* text, std::uint32_t from, std::uint32_t until) {
    return without_quotes(std::string_view(text + from, until - from));
}

// The join where the lines of a record meet, in a slot a whole move can be read from.
constexpr std::array<char, MOVE> JOIN_SLOT = [] {
    std::array<char, MOVE> slot{};
    for (std::size_t i = 0; i < DATA_JOIN.size(); ++i) slot[i] = DATA_JOIN[i];
    return slot;
}();
static_assert(DATA_JOIN.size() <= MOVE);

// Copies `n` bytes: with whole moves, or, where `Exact`, not one byte past either end.
template <bool Exact>
inline char* copy_bytes(char* to, const char* from, std::size_t n) {
    if constexpr (Exact) {
        std::memcpy(to, from, n);
        return to + n;
    } else {
        return copy_by_moves(to, from, n);
    }
}

// The field `text[from, until)` of a record over several lines, one pair of surrounding quotes
// off, copied as the line reader and the record assembler give it: each line feed inside it,
// with a carriage return just before it, becomes the join. `feed` is the first of the record's
// inner line feeds at or after `from`, and is left at the first after the field. A field that
// begins or ends at a line feed has the join there, never a quote, as in the joined text.
template <bool Exact>
inline char* copy_joined(char* to, const char* text, std::uint32_t from, std::uint32_t until,
                         const std::uint32_t*& feed, const std::uint32_t* feeds_end) {
    const std::string_view field = unquoted(text, from, until);
    from = static_cast<std::uint32_t>(field.data() - text);
    until = from + static_cast<std::uint32_t>(field.size());
    for (; feed != feeds_end && *feed < until; ++feed) {
        const std::uint32_t at = *feed;
        const std::uint32_t line_end = at > from && text[at - 1] == '\r' ? at - 1 : at;
        to = copy_bytes<Exact>(to, text + from, line_end - from);
        to = copy_bytes<false>(to, JOIN_SLOT.data(), DATA_JOIN.size());
        from = at + 1;
    }
    return copy_bytes<Exact>(to, text + from, until - from);
}

// One record, `text[start, end)` (`end` is its line feed), cut at `separators[0, count)`,
// composed at `to` as `compose_record` composes its `line_items`. The room at `to` is the
// record's bytes, its pieces, the rule and MOVE. `Exact` near the end of the lines read, where
// no move may pass a field; `Moves` the moves that copy a piece from its slot in
// `batch.piece_slots`, or 0 where the pieces have no slots; `Quoted` unless the
// record is known to hold no double quote, when no field needs its quotes taken off. `Spans`
// for a record over several lines, whose line feeds inside are `feeds`: a field that holds one
// has the join copied in its place, and the other fields are copied as those of a record of one
// line are.
template <bool Exact, std::size_t Moves, bool Quoted, bool Spans>
char* compose_cut(char* to, const batch_show& batch, const char* text, std::uint32_t start,
                  std::uint32_t end, const std::uint32_t* separators, std::size_t count,
                  std::span<const std::uint32_t> feeds) {
    const std::string_view* const pieces = batch.pieces_by_title.data();
    const char* const slots = batch.piece_slots.data();
    const std::size_t titles = batch.pieces_by_title.size() - 1;
    const std::uint32_t* feed = feeds.data();
    const std::uint32_t* const feeds_end = feed + feeds.size();
    // The next line feed inside the record, held apart from the list: a store into the text
    // composed could reach the list, and each field would load it again.
    auto feed_at = [&] { return feed != feeds_end ? *feed : UINT32_MAX; };
    std::uint32_t next_feed = Spans ? feed_at() : UINT32_MAX;
    auto piece = [&](std::size_t k) {
        if constexpr (Moves > 0) {
            const char* const slot = slots + Moves * MOVE * k;
            const std::size_t size = pieces[k].size();
            move16(to, slot);
            if (Moves == 2 && size > MOVE) move16(to + MOVE, slot + MOVE);
            to += size;
        } else {
            to = copy_by_moves(to, pieces[k].data(), pieces[k].size());
        }
    };
    auto field = [&](std::uint32_t from, std::uint32_t until) {
        if constexpr (Spans) {
            if (next_feed < until) {
                to = copy_joined<Exact>(to, text, from, until, feed, feeds_end);
                next_feed = feed_at();
                return;
            }
        }
        const std::string_view f =
            Quoted ? unquoted(text, from, until) : std::string_view(text + from, until - from);
        to = copy_bytes<Exact>(to, f.data(), f.size());
    };
    piece(0);
    // Past the table's last separator the rest of the record, commas and all, is the last field.
    const std::size_t stored = std::min(count, FIELD_TABLE_SIZE);
    const std::size_t cut = std::min(stored, titles);
    std::uint32_t from = start;
    for (std::size_t k = 0; k < cut; ++k) {
        const std::uint32_t until = separators[k];
        field(from, until);
        piece(k + 1);
        from = until + 1;
    }
    if (stored < titles) {
        field(from, last_field_end(text, from, end));
        // Titles the record has no field for show an empty one.
        for (std::size_t k = stored + 1; k <= titles; ++k) piece(k);
    }
    std::memcpy(to, RECORD_RULE.data(), RECORD_RULE.size());
    return to + RECORD_RULE.size();
}

// The composer for the batch's pieces; `Quoted` as for `compose_cut`.
template <bool Exact, bool Quoted, bool Spans>
inline char* compose_with_slots(char* to, const batch_show& batch, const char* text,
                                std::uint32_t start, std::uint32_t end,
                                const std::uint32_t* separators, std::size_t count,
                                std::span<const std::uint32_t> feeds) {
    switch (batch.slot_moves) {
        case 1:
            return compose_cut<Exact, 1, Quoted, Spans>(to, batch, text, start, end, separators,
                                                        count, feeds);
        case 2:
            return compose_cut<Exact, 2, Quoted, Spans>(to, batch, text, start, end, separators,
                                                        count, feeds);
        default:
            return compose_cut<Exact, 0, Quoted, Spans>(to, batch, text, start, end, separators,
                                                        count, feeds);
    }
}

// A record of one line.
template <bool Exact>
inline char* compose_cut(char* to, const batch_show& batch, const char* text, std::uint32_t start,
                         std::uint32_t end, const std::uint32_t* separators, std::size_t count,
                         bool quoted) {
    return quoted ? compose_with_slots<Exact, true, false>(to, batch, text, start, end, separators,
                                                           count, {})
                  : compose_with_slots<Exact, false, false>(to, batch, text, start, end, separators,
                                                            count, {});
}

// Where field `n` of the record `text[start, end)`, cut at `separators[0, count)`, lies, its
// quotes still on, as `line_item_at` cuts it: empty at `end` when the record has fewer fields.
struct field_place {
    std::uint32_t from;
    std::uint32_t until;
};

inline field_place field_of(const char* text, std::uint32_t start, std::uint32_t end,
                            const std::uint32_t* separators, std::size_t count, std::uint64_t n) {
    const std::size_t stored = std::min(count, FIELD_TABLE_SIZE);
    if (n > stored) return {end, end};
    const std::uint32_t from = n == 0 ? start : separators[n - 1] + 1;
    return {from, n < stored ? separators[n] : last_field_end(text, from, end)};
}

// The chosen field of a record of one line.
std::string_view chosen_field(const run_state& run, const char* text, std::uint32_t start,
                              std::uint32_t end, const std::uint32_t* separators,
                              std::size_t count) {
    const field_place f = field_of(text, start, end, separators, count, run.input_title_no);
    return unquoted(text, f.from, f.until);
}

// What the walk over the records of the marks keeps: where the held text goes on, and where
// the record not yet shown begins.
struct batch_walk {
    batch_show& batch;
    const run_state& run;
    output_stream& out;
    const char* text;
    const char* readable_end;  // the lines read end here: nothing past it may be read
    const char* ascii_end;     // the lines are ASCII alone up to here
    char* to;
    char* room_end;
    // No double quote from here to where the lines are marked: records that begin here or
    // later have no quoted field.
    std::size_t past_last_quote = 0;
    std::uint32_t start = 0;  // of the record being cut
    std::size_t misses = 0;
    std::uint64_t line_feeds = 0;  // up to `start`
    bool stopped = false;
    bool output_failed = false;
};

// More room for the held text: what is held so far is kept.
void grow_room(batch_walk& w, std::size_t n) {
    w.out.held_size = static_cast<std::size_t>(w.to - w.out.held.data());
    w.to = held_room(w.out, n + ROOM_STEP);
    w.room_end = w.to + n + ROOM_STEP;
}

// Room for `n` more bytes. Only whole records are held, so a record is shown whole or not at
// all, also when the held text cannot grow.
inline void make_room(batch_walk& w, std::size_t n) {
    if (static_cast<std::size_t>(w.room_end - w.to) < n) grow_room(w, n);
}

// Writes out the held records once they reach HOLD_LIMIT.
void write_held(batch_walk& w) {
    w.out.held_size = static_cast<std::size_t>(w.to - w.out.held.data());
    if (!held_appended(w.out)) {
        w.output_failed = w.stopped = true;
        return;
    }
    w.to = w.out.held.data() + w.out.held_size;
    w.room_end = w.out.held.data() + w.out.held.size();
}

// A record over several lines: its text holds the join text where its lines meet, which the
// marks cannot copy. It is joined as the line reader and the record assembler would have, and
// cut, tested and composed as the line-by-line path does; false when it does not match.
// Rare: quoted fields seldom span lines.
bool show_joined(batch_walk& w, std::uint32_t end) {
    batch_show& b = w.batch;
    b.joined.clear();
    std::uint32_t from = w.start;
    for (;;) {
        const void* const feed = std::memchr(w.text + from, '\n', end - from);
        if (feed == nullptr) break;
        const auto at = static_cast<std::uint32_t>(static_cast<const char*>(feed) - w.text);
        b.joined.append(w.text + from, last_field_end(w.text, from, at) - from);
        b.joined += DATA_JOIN;
        from = at + 1;
    }
    b.joined.append(w.text + from, last_field_end(w.text, from, end) - from);
    line_items(b.joined, b.gyou, b.level);
    if (!w.run.d_key) {
        const std::string_view field =
            w.run.input_title_no < b.gyou.size() ? b.gyou[w.run.input_title_no] : "";
        if (!field_meets_condition(b.test, w.run, field, field.size(), b.level)) return false;
    }
    const std::size_t size = record_size(b.labels, b.gyou);
    make_room(w, size + MOVE);
    compose_record(w.to, b.labels, b.gyou);
    w.to += size;
    return true;
}

// Copies a short piece without a call into the C library: most labels and fields are a few
// bytes long, and a call would cost more than the copy. Reads and writes stay inside both.
inline char* copy_short(char* to, std::string_view piece) {
    const char* from = piece.data();
    const std::size_t n = piece.size();
    if (n >= 8 && n <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n > 16) {
        std::memcpy(to, from, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
    return to + n;
}

// A record over several lines whose inner line feeds, `feeds`, are all in the marks: its fields
// are cut by the marks as those of a record of one line are (neither a line feed nor the join
// is a quote or a comma, so the separators are those of the joined text), and composed as
// `compose_record` composes them, with the joins copied in. False when it does not match.
// `Exact` near the end of the lines read, where no move may pass a field.
template <bool Exact>
bool show_spanning(batch_walk& w, std::uint32_t start, std::uint32_t end,
                   const std::uint32_t* separators, std::size_t count,
                   std::span<const std::uint32_t> feeds) {
    batch_show& b = w.batch;
    const char* const text = w.text;
    const std::uint32_t* const feeds_end = feeds.data() + feeds.size();
    // The record's bytes with each inner line feed turned into the join.
    const std::size_t joined_size = (end - start) + feeds.size() * (DATA_JOIN.size() - 1);
    if (!w.run.d_key) {
        // Room for the moves, and to test the field where it stands rather than in a copy.
        static_assert(SHORT_TEXT_REACH >= MOVE);
        b.joined.resize(joined_size + SHORT_TEXT_REACH);
        char* const field = b.joined.data();
        const field_place f = field_of(text, start, end, separators, count, w.run.input_title_no);
        const std::uint32_t* feed = std::lower_bound(feeds.data(), feeds_end, f.from);
        char* const field_end = copy_joined<Exact>(field, text, f.from, f.until, feed, feeds_end);
        const auto size = static_cast<std::size_t>(field_end - field);
        if (!field_meets_condition(b.test, w.run, {field, size}, b.joined.size(), b.level))
            return false;
    }
    make_room(w, b.fixed_size + joined_size + MOVE);
    w.to =
        compose_with_slots<Exact, true, true>(w.to, b, text, start, end, separators, count, feeds);
    return true;
}

// Whether the chosen field of each record that ends in the group holds the one ASCII keyword,
// into `batch.group_held`, when all of them are known to be ASCII; false, with nothing tested,
// otherwise. A record over several lines is tested too, and its answer not used.
bool test_group(const batch_walk& w, const record_marks& marks) {
    batch_show& batch = w.batch;
    if (w.run.d_key || !batch.test.one_ascii_key || marks.end_count == 0 ||
        w.text + marks.ends[marks.end_count - 1].at > w.ascii_end)
        return false;
    std::string_view* const fields = batch.group_fields.data();
    std::uint32_t start = w.start;
    std::size_t used = 0;
    for (std::size_t e = 0; e < marks.end_count; ++e) {
        const record_end end = marks.ends[e];
        fields[e] = chosen_field(w.run, w.text, start, end.at, marks.separators + used,
                                 end.separators_before - used);
        used = end.separators_before;
        start = end.at + 1;
    }
    short_texts_hold(std::span(fields, marks.end_count), w.readable_end, batch.test.keys[0],
                     batch.level, batch.group_held.data());
    return true;
}

// The records that end in one group of marks, each shown when it meets the condition; stops
// after the record that stopped the walk. Returns how many separators the records used.
// `Exact` near the end of the lines read, where no move may pass a field.
template <bool Exact>
std::size_t walk_group(batch_walk& w, const record_marks& marks, std::size_t& inner_used) {
    const char* const text = w.text;
    batch_show& batch = w.batch;
    const bool every_record = w.run.d_key;
    const std::size_t past_last_quote = w.past_last_quote;
    // What the walk changes from record to record is kept in locals meanwhile: a store into the
    // text composed could reach the walk's own fields, and each record would load them again.
    // The walk has them back before any call that takes it.
    char* to = w.to;
    char* room_end = w.room_end;
    const char* held = w.out.held.data();
    std::uint32_t start = w.start;
    std::uint64_t line_feeds = w.line_feeds;
    std::uint64_t pending_inner = batch.pending_inner;
    std::size_t misses = w.misses;
    const bool tested = test_group(w, marks);
    auto hand_over = [&] {
        w.to = to;
        w.room_end = room_end;
    };
    auto take_back = [&] {
        to = w.to;
        room_end = w.room_end;
        held = w.out.held.data();
    };
    std::size_t used = 0;
    for (std::size_t e = 0; e < marks.end_count; ++e) {
        const record_end end = marks.ends[e];
        const std::uint32_t record_start = start;
        const std::uint32_t* const separators = marks.separators + used;
        const std::size_t count = end.separators_before - used;
        used = end.separators_before;
        // Line feeds of the record in groups before are not in these marks.
        const bool began_in_marks_before = pending_inner > 0;
        bool spans_lines = began_in_marks_before;
        line_feeds += 1 + pending_inner;
        pending_inner = 0;
        const std::size_t first_inner = inner_used;
        for (; inner_used < marks.inner_count && marks.inner[inner_used] < end.at; ++inner_used) {
            spans_lines = true;
            ++line_feeds;
        }
        start = end.at + 1;
        const std::uint32_t length = end.at - record_start;
        // An empty line between records shows nothing, nor does a line of a carriage return
        // alone, which the line reader makes empty.
        if (length == 0 || (length == 1 && text[record_start] == '\r')) continue;
        // Room for the record: its pieces and rule, and its bytes at most.
        const std::size_t room = batch.fixed_size + length + MOVE;
        if (static_cast<std::size_t>(room_end - to) < room) {
            hand_over();
            grow_room(w, room);
            take_back();
        }
        bool shown = true;
        if (spans_lines) {
            hand_over();
            if (!began_in_marks_before) {
                shown = show_spanning<Exact>(
                    w, record_start, end.at, separators, count,
                    std::span(marks.inner + first_inner, marks.inner + inner_used));
            } else {
                w.start = record_start;
                shown = show_joined(w, end.at);
            }
            take_back();
        } else if (every_record) {
            to = compose_cut<Exact>(to, batch, text, record_start, end.at, separators, count,
                                    record_start < past_last_quote);
        } else if (tested) {
            shown = batch.group_held[e] != 0;
            if (shown)
                to = compose_cut<Exact>(to, batch, text, record_start, end.at, separators, count,
                                        record_start < past_last_quote);
        } else {
            const std::string_view field =
                chosen_field(w.run, text, record_start, end.at, separators, count);
            shown = field_meets_condition(batch.test, w.run, field,
                                          static_cast<std::size_t>(w.readable_end - field.data()),
                                          batch.level, field.data() + field.size() <= w.ascii_end);
            if (shown)
                to = compose_cut<Exact>(to, batch, text, record_start, end.at, separators, count,
                                        record_start < past_last_quote);
        }
        if (static_cast<std::size_t>(to - held) >= HOLD_LIMIT) {
            hand_over();
            write_held(w);
            take_back();
        }
        if (!every_record) {
            misses = shown ? 0 : misses + 1;
            if (misses == MISSES_BEFORE_LOOK_AHEAD) w.stopped = true;
        }
        if (w.stopped) break;
    }
    hand_over();
    w.start = start;
    w.line_feeds = line_feeds;
    batch.pending_inner = pending_inner;
    w.misses = misses;
    return used;
}

}  // namespace

std::size_t record_size(const std::vector<std::string>& labels,
                        const std::vector<std::string_view>& gyou) {
    std::size_t size = 1 + RECORD_RULE.size();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        size += labels[i].size() + field_or_empty(gyou, i).size() + 1;
    }
    return size;
}

void compose_record(char* p, const std::vector<std::string>& labels,
                    const std::vector<std::string_view>& gyou) {
    *p++ = '\n';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        p = copy_short(p, labels[i]);
        p = copy_short(p, field_or_empty(gyou, i));
        *p++ = '\n';
    }
    copy_short(p, RECORD_RULE);
}

field_test make_field_test(const run_state& run, simd_level level,
                           std::span<const needle> must_hold_one) {
    field_test test;
    const std::string* const keys_upper[2] = {&run.keyw1_upper, &run.keyw2_upper};
    for (std::size_t k = 0; k < 2; ++k) {
        test.key_is_ascii[k] = find_non_ascii(*keys_upper[k], level) == keys_upper[k]->size();
        test.keys[k] = make_short_needle(make_needle(*keys_upper[k], true));
    }
    // A byte string with a keyword's bytes and no alternatives stands only where the keyword's
    // own test, which takes either case of a letter, finds the keyword: its answer serves.
    auto covered_by = [](const needle& n, const short_needle& key) {
        return n.alternatives.empty() && n.bytes == key.whole.bytes;
    };
    if (must_hold_one.size() <= MUST_HOLD_MOST) {
        for (const needle& n : must_hold_one) {
            test.must_hold_one.push_back(make_short_needle(n));
            std::uint8_t key = NO_KEY;
            for (std::uint8_t k = 0; k < 2 && key == NO_KEY; ++k) {
                if (covered_by(n, test.keys[k])) key = k;
            }
            test.same_as_key.push_back(key);
        }
    }
    test.one_ascii_key = !run.keyw2_yes && test.key_is_ascii[0] && !run.keyw1_upper.empty();
    return test;
}

bool field_meets_condition_in_general(field_test& test, const run_state& run,
                                      std::string_view field, std::size_t readable,
                                      simd_level level, bool known_ascii) {
    if (known_ascii || find_non_ascii(field, level) == field.size()) {
        auto holds = [&](std::size_t k) {
            if (!test.key_is_ascii[k]) return false;
            if (test.keys[k].whole.bytes.empty()) return true;
            return short_text_holds(field, readable, test.keys[k], level);
        };
        return condition_met(run, holds);
    }
    // What the field holds of each keyword's own bytes, asked once: 1 or 0, -1 not yet.
    signed char literal[2] = {-1, -1};
    auto holds_literally = [&](std::size_t k) {
        if (literal[k] < 0) {
            literal[k] = test.keys[k].whole.bytes.empty() ||
                         short_text_holds(field, readable, test.keys[k], level);
        }
        return literal[k] == 1;
    };
    if (condition_met(run, holds_literally)) return true;
    bool may_hold = test.must_hold_one.empty();
    for (std::size_t i = 0; i < test.must_hold_one.size() && !may_hold; ++i) {
        const std::uint8_t key = test.same_as_key[i];
        may_hold = key != NO_KEY ? holds_literally(key)
                                 : short_text_holds(field, readable, test.must_hold_one[i], level);
    }
    if (!may_hold) return false;
    test.upper.clear();
    append_upper(test.upper, field);
    const std::string* const keys_upper[2] = {&run.keyw1_upper, &run.keyw2_upper};
    return condition_met(run, [&](std::size_t k) { return contains(test.upper, *keys_upper[k]); });
}

batch_show make_batch_show(const run_state& run, const std::vector<std::string>& labels,
                           simd_level level, std::span<const needle> must_hold_one) {
    batch_show batch;
    batch.level = level;
    batch.labels = labels;
    std::vector<std::size_t> starts;
    for (const std::string& label : labels) {
        starts.push_back(batch.pieces.size());
        batch.pieces += '\n';
        batch.pieces += label;
    }
    starts.push_back(batch.pieces.size());
    batch.pieces += '\n';
    starts.push_back(batch.pieces.size());
    batch.fixed_size = batch.pieces.size() + RECORD_RULE.size();
    // Room for the last move; it also makes the text longer than a string holds in place, so
    // the views into it stay where they are when the batch moves.
    batch.pieces.append(MOVE, '\0');
    std::size_t longest = 0;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t size = starts[k + 1] - starts[k];
        batch.pieces_by_title.push_back({batch.pieces.data() + starts[k], size});
        longest = std::max(longest, size);
    }
    if (longest <= 2 * MOVE) {
        batch.slot_moves = longest <= MOVE ? 1 : 2;
        const std::size_t slot = batch.slot_moves * MOVE;
        batch.piece_slots.assign(slot * batch.pieces_by_title.size(), '\0');
        for (std::size_t k = 0; k < batch.pieces_by_title.size(); ++k) {
            const std::string_view p = batch.pieces_by_title[k];
            std::memcpy(batch.piece_slots.data() + slot * k, p.data(), p.size());
        }
    }
    if (!run.d_key) batch.test = make_field_test(run, level, must_hold_one);
    // The separators of a record still open when a group ends stay for the next group, the
    // table's worth at most: past it they cut nothing.
    batch.separators.resize(FIELD_TABLE_SIZE + GROUP_BYTES + MARK_SLACK);
    batch.ends.resize(GROUP_BYTES + MARK_SLACK);
    batch.inner.resize(GROUP_BYTES + MARK_SLACK);
    batch.group_fields.resize(GROUP_BYTES + MARK_SLACK);
    batch.group_held.resize(GROUP_BYTES + MARK_SLACK);
    return batch;
}

batch_result show_batch(batch_show& batch, const run_state& run, output_stream& out,
                        std::string_view lines, std::size_t limit, std::size_t ascii) {
    batch_result result;
    const std::string_view text = lines.substr(0, limit);
    char* const room = held_room(out, ROOM_STEP);
    batch_walk w{batch,
                 run,
                 out,
                 text.data(),
                 lines.data() + lines.size(),
                 lines.data() + std::min(ascii, lines.size()),
                 room,
                 room + ROOM_STEP};
    mark_state state;
    batch.pending_inner = 0;
    record_marks marks{batch.separators.data(), 0, batch.ends.data(), 0, batch.inner.data(), 0};
    for (std::size_t base = 0; base < limit && !w.stopped; base += GROUP_BYTES) {
        const std::size_t until = std::min(base + GROUP_BYTES, limit);
        mark_records(text, base, until, state, marks, batch.level);
        w.past_last_quote = state.past_last_quote;
        std::size_t inner_used = 0;
        // Moves read up to MOVE - 1 bytes past a field: not past the lines read.
        const std::size_t used = until + MOVE <= lines.size()
                                     ? walk_group<false>(w, marks, inner_used)
                                     : walk_group<true>(w, marks, inner_used);
        // What is left belongs to the record still open.
        const std::size_t left = std::min(marks.separator_count - used, FIELD_TABLE_SIZE);
        std::copy_n(marks.separators + used, left, marks.separators);
        marks.separator_count = left;
        marks.end_count = 0;
        batch.pending_inner += marks.inner_count - inner_used;
        marks.inner_count = 0;
    }
    // The record still being cut is left to the next batch, or to the line-by-line path.
    out.held_size = static_cast<std::size_t>(w.to - out.held.data());
    result.output_failed = w.output_failed || !held_appended(out);
    result.bytes = w.start;
    result.line_feeds = w.line_feeds;
    return result;
}

}  // namespace rowpeek
