#include "search.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <string>

#include "csv_records.h"
#include "look_ahead.h"

namespace rowpeek {

namespace {

// Console texts, exactly as the user sees them.
constexpr std::string_view TITLE_LIST_HEADING =
    "\n番号  タイトル名\n----  ------------------------------------------\n";
constexpr std::string_view TITLE_NUMBER_GAP = "   ";
constexpr std::string_view COLUMN_QUESTION = "\n検索するタイトルの No. を入力してください。\n";
constexpr std::string_view COLUMN_PROMPT = "（全データを対象とする場合は ENTER のみ） -> ";
constexpr std::string_view OUT_OF_RANGE =
    "\n入力された値は表示番号以外の数値です。\n中止します。\n";
constexpr std::string_view CHOSEN_BEFORE = "\n選択したのは 「";
constexpr std::string_view CHOSEN_AFTER = "」 です。\n\n";

constexpr std::string_view KEYWORD_INTRO =
    "検索キーワードは2個入力できます。AND 検索と OR 検索は選択できます。\n";
constexpr std::string_view KEYWORD1_BEFORE = "「";
constexpr std::string_view KEYWORD1_AFTER =
    "」 の１個目の検索キーワードを入力してください\n （ENTER のみは全数表示）-> ";
constexpr std::string_view KEYWORD2_BEFORE = "\n「";
constexpr std::string_view KEYWORD2_AFTER =
    "」 の2個目の検索キーワードを入力してください\n （無ければ ENTER のみ） -> ";
constexpr std::string_view ECHO1 = "\nkeyw1 = ";
constexpr std::string_view ECHO2 = "\nkeyw2 = ";
constexpr std::string_view AND_PROMPT = "AND検索 (y/n) -> ";

constexpr std::string_view FIELD_SEPARATOR = " : ";
constexpr std::string_view RECORD_RULE =
    "---------------------------------------------------------------\n";
constexpr std::string_view PAGER_PROMPT =
    "\n次のデータ表示には何かキーを押してください！\n"
    "次の表示から対象データを一気に表示する場合のみ、キー r を押してください。\n"
    "中止する場合は c を押してください -> ";
constexpr std::string_view PAGER_CONTINUOUS = "r";
constexpr std::string_view PAGER_CANCEL = "c";
constexpr std::string_view END_MESSAGE = "\n検索が終了しました！！\n\n";

constexpr std::size_t TITLE_NUMBER_WIDTH = 3;

void append_number(std::string& s, std::uint64_t n, std::size_t width = 0) {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < width) s.append(width - length, ' ');
    s.append(digits, length);
}

// A field the record does not have counts as empty, both for the test and on screen.
std::string_view field_or_empty(const std::vector<std::string_view>& fields, std::uint64_t i) {
    return i < fields.size() ? fields[i] : std::string_view{};
}

// The search condition, given whether the field holds the first keyword (0) and the second (1):
// the second is asked for only when there is one.
template <class Holds>
bool condition_met(const run_state& run, Holds holds) {
    if (!run.keyw2_yes) return holds(0);
    return run.key_and ? holds(0) && holds(1) : holds(0) || holds(1);
}

// Cuts `text` back to `size` when it goes before `kept` is set, as when a failure unwinds
// past a half-composed record. Shrinking a string allocates nothing.
struct pending_rollback {
    std::string& text;
    std::size_t size;
    bool kept = false;
    ~pending_rollback() {
        if (!kept) text.resize(size);
    }
};

run_failure failure_from(const physical_line& line, const record_assembler& assembler) {
    run_failure f;
    f.kind = line.status == line_status::bad_utf8               ? failure_kind::bad_utf8
             : line.status == line_status::unfinished_character ? failure_kind::unfinished_character
                                                                : failure_kind::read_error;
    f.line_index = line.index;
    f.error_number = line.error_number;
    f.offset = line.offset;
    if (line.status == line_status::out_of_memory) {
        // The line belongs to the record being assembled, which began earlier.
        f.kind = failure_kind::record_too_large;
        f.bytes = line.text.size();
        if (!is_idle(assembler)) {
            f.line_index = assembler.first_line_index;
            f.bytes += assembler.line_original.size() + assembler.join.size();
        }
    }
    return f;
}

// True when `output_fd` writes into the file `reader` reads: the run would then read its own
// output and, with every record shown, grow the file until the disk is full.
bool reads_own_output(const line_reader& reader, int output_fd) {
    struct stat input {
    }, output{};
    return ::fstat(reader.fd, &input) == 0 && ::fstat(output_fd, &output) == 0 &&
           S_ISREG(output.st_mode) && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

// Opens the file for one pass; a failure when it cannot be read, or is where the output goes.
run_failure open_for_pass(line_reader& reader, const std::string& path, simd_level level,
                          std::size_t block_size, int output_fd) {
    run_failure f;
    const open_result opened = open_line_reader(reader, path, level, block_size);
    if (opened.status == open_status::opened && reads_own_output(reader, output_fd)) {
        close_line_reader(reader);
        f.kind = failure_kind::input_is_output;
    } else if (opened.status != open_status::opened) {
        f.kind = opened.status == open_status::not_a_file ? failure_kind::not_a_file
                                                          : failure_kind::cannot_open;
        f.error_number = opened.error_number;
    }
    return f;
}

// Where the record left open at the end of a pass began, and how many lines it held.
void note_unfinished_record(pass_result& result, const record_assembler& assembler) {
    if (is_idle(assembler)) return;
    result.unfinished_first_line = assembler.first_line_index;
    result.unfinished_lines = assembler.lines_held;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header and column choice

pass_result header_pass(run_state& run, simd_level level, int output_fd) {
    pass_result result;
    line_reader reader;
    result.failure = open_for_pass(reader, run.filename, level, DEFAULT_BLOCK_SIZE, output_fd);
    if (result.failure.kind != failure_kind::none) {
        result.end = pass_end::failed;
        return result;
    }
    record_assembler assembler = make_record_assembler(TITLE_JOIN, level);
    for (;;) {
        const physical_line line = read_line(reader);
        if (line.status == line_status::end) {
            note_unfinished_record(result, assembler);
            result.file_shrank = reader.shrank;
            break;
        }
        if (line.status != line_status::line) {
            result.end = pass_end::failed;
            result.failure = failure_from(line, assembler);
            break;
        }
        if (push_line(assembler, line.text, line.index)) {
            std::string record;
            take_record(assembler, record);
            std::vector<std::string_view> fields;
            line_items(record, fields, level);
            run.title.assign(fields.begin(), fields.end());
            run.title_org_end_gyou = line.index;
            // The lines after the header in the block already read: a file in another
            // encoding shows it there, and the user learns it before the dialogue.
            result.not_utf8_ahead = find_line_not_utf8_ahead(reader);
            break;
        }
    }
    close_line_reader(reader);
    run.item_suu = run.title.size();
    return result;
}

bool parse_column_number(std::string_view answer, std::uint64_t& number) {
    if (!answer.empty() && answer.front() == '+') answer.remove_prefix(1);
    if (answer.empty()) return false;
    const char* const end = answer.data() + answer.size();
    const auto [stop, ec] = std::from_chars(answer.data(), end, number);
    return ec == std::errc{} && stop == end;
}

column_choice choose_column(run_state& run, console& io) {
    std::string screen(TITLE_LIST_HEADING);
    for (std::uint64_t i = 0; i < run.item_suu; ++i) {
        append_number(screen, i, TITLE_NUMBER_WIDTH);
        screen += TITLE_NUMBER_GAP;
        append_from_file(screen, run.title[i], io.out.escape_controls);
        screen += '\n';
    }
    screen += COLUMN_QUESTION;
    screen += COLUMN_PROMPT;
    if (!prompt(io.out, screen)) return column_choice::output_failed;

    const std::string answer = get_input_string(io.in);
    if (answer.empty()) {
        run.d_key = true;
        return column_choice::all_records;
    }
    // Text that is no number, or a number too large for 64 bits, is no number on the list
    // either, and gets the same message.
    std::uint64_t number = 0;
    if (!parse_column_number(answer, number) || number >= run.item_suu) {
        print(io.out, OUT_OF_RANGE);
        return column_choice::out_of_range;
    }
    run.input_title_no = number;
    run.title_kensaku = run.title[number];

    screen.assign(CHOSEN_BEFORE);
    append_from_file(screen, run.title_kensaku, io.out.escape_controls);
    screen += CHOSEN_AFTER;
    if (!prompt(io.out, screen)) return column_choice::output_failed;
    return column_choice::chosen;
}

// ---------------------------------------------------------------------------------------------
// Keyword dialogue

bool keyword_dialogue(run_state& run, console& io) {
    std::string screen(KEYWORD_INTRO);
    screen += KEYWORD1_BEFORE;
    append_from_file(screen, run.title_kensaku, io.out.escape_controls);
    screen += KEYWORD1_AFTER;
    if (!prompt(io.out, screen)) return false;
    run.keyw1 = get_input_string(io.in);
    if (run.keyw1.empty()) {
        run.d_key = true;
        return true;
    }

    screen.assign(KEYWORD2_BEFORE);
    append_from_file(screen, run.title_kensaku, io.out.escape_controls);
    screen += KEYWORD2_AFTER;
    if (!prompt(io.out, screen)) return false;
    run.keyw2 = get_input_string(io.in);

    screen.assign(ECHO1);
    screen += run.keyw1;
    screen += '\n';
    screen += ECHO2;
    screen += run.keyw2;
    screen += "\n\n";
    print(io.out, screen);

    run.keyw1_upper = to_upper(run.keyw1);
    run.keyw2_upper = to_upper(run.keyw2);
    if (run.keyw2.empty()) {
        run.key_and = true;
        run.keyw2_yes = false;
        return !output_failed(io.out);
    }
    if (!prompt(io.out, AND_PROMPT)) return false;
    const std::string kensaku_method = get_input_string(io.in);
    run.key_and = kensaku_method == "y" || kensaku_method == "Y";
    run.keyw2_yes = true;
    print(io.out, "\n");
    return !output_failed(io.out);
}

bool matches_condition(const run_state& run, std::string_view item_found_upper) {
    if (run.d_key) return true;
    const std::string* const keys[2] = {&run.keyw1_upper, &run.keyw2_upper};
    return condition_met(run, [&](std::size_t k) { return contains(item_found_upper, *keys[k]); });
}

// ---------------------------------------------------------------------------------------------
// Search pass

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

// The size of one record as shown, its bytes as they are: an empty line, one line per title
// (label, field, line feed), and the rule.
std::size_t record_size(const std::vector<std::string>& labels,
                        const std::vector<std::string_view>& gyou) {
    std::size_t size = 1 + RECORD_RULE.size();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        size += labels[i].size() + field_or_empty(gyou, i).size() + 1;
    }
    return size;
}

// Writes the record `record_size` measured at `p`.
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

std::vector<std::string> field_labels(const run_state& run, bool escape_controls) {
    std::vector<std::string> labels(run.item_suu);
    for (std::uint64_t i = 0; i < run.item_suu; ++i) {
        append_number(labels[i], i);
        labels[i] += ' ';
        append_from_file(labels[i], run.title[i], escape_controls);
        labels[i] += FIELD_SEPARATOR;
    }
    return labels;
}

pager_answer show_record(run_state& run, console& io, const std::vector<std::string>& labels,
                         const std::vector<std::string_view>& gyou, std::string& screen) {
    const bool continuous = run.r_key == PAGER_CONTINUOUS;
    if (continuous && !io.out.escape_controls) {
        // Nobody answers from here on and the output is no terminal: records gather in the
        // held text into large writes. Nothing is held until the record is whole, so a record
        // is shown whole or not at all, also when memory runs out while the text grows.
        io.out.hold_lines = true;
        const std::size_t size = record_size(labels, gyou);
        compose_record(held_room(io.out, size), labels, gyou);
        io.out.held_size += size;
        return held_appended(io.out) ? pager_answer::go_on : pager_answer::output_failed;
    }
    // On a terminal, the record is escaped as it is composed; in the continuous state it goes
    // straight into the output buffer.
    std::string& text = continuous ? io.out.pending : screen;
    if (!continuous) text.clear();
    const std::size_t from = text.size();
    // A record is shown whole or not at all: should memory run out while it is composed in
    // the output buffer, what was added of it goes again before anything writes it.
    pending_rollback rollback{text, from};
    text += '\n';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        text += labels[i];
        append_from_file(text, field_or_empty(gyou, i), io.out.escape_controls);
        text += '\n';
    }
    text += RECORD_RULE;
    rollback.kept = true;
    if (continuous) {
        print_appended(io.out, from);
        return output_failed(io.out) ? pager_answer::output_failed : pager_answer::go_on;
    }
    text += PAGER_PROMPT;
    if (!prompt(io.out, text)) return pager_answer::output_failed;
    run.r_key = get_input_string(io.in);
    print(io.out, "\n");
    if (output_failed(io.out)) return pager_answer::output_failed;
    return run.r_key == PAGER_CANCEL ? pager_answer::cancel : pager_answer::go_on;
}

namespace {

// The labels in one buffer with room after the last, so that each can be copied with whole
// wide moves.
struct packed_labels {
    std::string bytes;
    std::vector<std::size_t> starts;  // one more than there are labels
};

// The widest move of a record composed line by line.
constexpr std::size_t LINE_MOVE = 32;

// With a keyword, lines that follow one another without a match hand the pass back to the
// look-ahead, which passes over lines with no keyword at all far faster than they are tested.
constexpr std::size_t MISSES_BEFORE_LOOK_AHEAD = 16;

packed_labels pack_labels(const std::vector<std::string>& labels) {
    packed_labels packed;
    for (const std::string& label : labels) {
        packed.starts.push_back(packed.bytes.size());
        packed.bytes += label;
    }
    packed.starts.push_back(packed.bytes.size());
    packed.bytes.append(LINE_MOVE, '\0');
    return packed;
}

// What the search pass keeps from line to line: the file, the record being assembled, the
// look-ahead, and the buffers every record reuses.
struct search_state {
    simd_level level = simd_level::plain;
    line_reader reader;
    record_assembler assembler;
    look_ahead ahead;
    std::uint64_t blocks_seen = 0;
    std::vector<std::string> labels;
    packed_labels packed;           // the same, for the fast path
    std::uint64_t valid_until = 0;  // file offset up to which the buffered lines are UTF-8
    separator_table separators;     // of the line scan, when every record is shown
    needle key_needles[2];          // the keywords, for fields of ASCII
    bool key_is_ascii[2] = {false, false};
    std::string record_text;
    std::vector<std::string_view> gyou;
    std::string item_found_upper;
    std::string screen;
};

// Once for each block read. Held output lags the reading by one block at most: it is written
// then. The progress line is brought up to date then too, so that it costs a clock reading per
// block and nothing per line. False when the write failed.
inline bool after_block_read(search_state& s, output_stream& out) {
    if (s.reader.blocks_read == s.blocks_seen) return true;
    s.blocks_seen = s.reader.blocks_read;
    if (out.hold_lines && !flush(out)) return false;
    update_progress(out, bytes_read(s.reader));
    return true;
}

// The progress line belongs to the search pass: however the pass ends, even by a failure that
// unwinds past it, the line goes before a report or the end of the output is written.
struct progress_session {
    progress_line& line;
    ~progress_session() { erase_progress(line); }
};

// The fast path: passes over buffered lines that cannot show anything, and says whether it
// did. Only between records and past the header, where each line starts a record of its own.
inline bool pass_over_unmatchable(search_state& s, const run_state& run) {
    if (!s.ahead.usable || !is_idle(s.assembler) || s.reader.next_index <= run.title_org_end_gyou)
        return false;
    const passable_lines pass =
        lines_to_pass_over(s.ahead, buffered_lines(s.reader), next_line_offset(s.reader));
    if (pass.bytes == 0) return false;
    skip_buffered_lines(s.reader, pass.bytes, pass.line_feeds);
    return true;
}

enum class fast_show { none, some, output_failed };

// Copies `n` bytes, with one 32-byte move when they are that few and the source has 32
// readable bytes; the bytes written beyond `n` are overwritten by what follows.
inline char* copy_piece(char* to, const char* from, std::size_t n, const char* readable_end) {
    if (n <= LINE_MOVE && LINE_MOVE <= static_cast<std::size_t>(readable_end - from)) {
        std::memcpy(to, from, LINE_MOVE);
    } else {
        std::memcpy(to, from, n);
    }
    return to + n;
}

// Writes at `p` one record of one line as `compose_record` would from its `line_items`,
// cutting it into fields while composing: `separators` holds the `stored` separator positions
// of `line`, whose bytes can be read up to `readable_end`. Returns the record's end; the room
// at `p` is that of the line, the labels, a line feed each, the rule, one more line feed, and
// LINE_MOVE.
char* compose_line_record(char* p, const packed_labels& labels, std::string_view line,
                          const separator_table& separators, std::size_t stored,
                          const char* readable_end) {
    const std::size_t count = labels.starts.size() - 1;
    *p++ = '\n';
    const char* const label_end = labels.bytes.data() + labels.bytes.size();
    std::size_t field_start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        p = copy_piece(p, labels.bytes.data() + labels.starts[i],
                       labels.starts[i + 1] - labels.starts[i], label_end);
        if (i <= stored) {
            const std::size_t end = i < stored ? separators[i] : line.size();
            const std::string_view field =
                without_quotes(line.substr(field_start, end - field_start));
            p = copy_piece(p, field.data(), field.size(), readable_end);
            field_start = end + 1;
        }
        *p++ = '\n';
    }
    return copy_short(p, RECORD_RULE);
}

// The test of `record_matches` on a field already cut out. A field of ASCII alone is searched
// in place for the keywords with their letters in either case, which is exactly whether its
// upper case holds them; a keyword that is not ASCII cannot be in it at all.
bool field_matches(search_state& s, const run_state& run, std::string_view field) {
    if (find_non_ascii(field, s.level) == field.size()) {
        auto holds = [&](std::size_t k) {
            if (!s.key_is_ascii[k]) return false;
            const needle& n = s.key_needles[k];
            if (n.bytes.empty()) return true;
            return find_first_needle(field, std::span(&n, 1), s.level) < field.size();
        };
        return condition_met(run, holds);
    }
    s.item_found_upper.clear();
    append_upper(s.item_found_upper, field);
    return matches_condition(run, s.item_found_upper);
}

// One line at a time with the line scan: each record of one line is cut, tested on its chosen
// field unless every record is shown, and composed straight into the held output. With a
// keyword, a run of lines that do not match hands the pass back to the look-ahead.
fast_show show_lines(search_state& s, const run_state& run, console& io, std::string_view lines,
                     std::size_t limit) {
    output_stream& out = io.out;
    const std::size_t fixed =
        1 + s.packed.starts.back() + (s.packed.starts.size() - 1) + RECORD_RULE.size() + LINE_MOVE;
    const char* const readable_end = lines.data() + lines.size();
    std::size_t at = 0;
    std::uint64_t line_feeds = 0;
    std::size_t misses = 0;
    fast_show shown = fast_show::none;
    while (at < limit) {
        // `limit` is the end of a line, so the scan ends at a line feed.
        const line_scan scan = scan_line(lines.substr(at, limit - at), s.separators, s.level);
        if (scan.double_quotes % 2 != 0) break;
        std::string_view line = lines.substr(at, scan.length);
        if (line.ends_with('\r')) line.remove_suffix(1);
        at += scan.length + 1;
        ++line_feeds;
        shown = fast_show::some;
        // An empty line between records is passed over.
        if (line.empty()) continue;
        if (!run.d_key) {
            const std::string_view field =
                field_from_separators(line, s.separators, scan.separators, run.input_title_no);
            if (!field_matches(s, run, field)) {
                if (++misses == MISSES_BEFORE_LOOK_AHEAD) break;
                continue;
            }
            misses = 0;
        }
        char* const end = compose_line_record(held_room(out, fixed + line.size()), s.packed, line,
                                              s.separators, scan.separators, readable_end);
        out.held_size = static_cast<std::size_t>(end - out.held.data());
        if (!held_appended(out)) {
            shown = fast_show::output_failed;
            break;
        }
    }
    skip_buffered_lines(s.reader, at, line_feeds);
    return shown;
}

// The fast path once the pager is off and the output is no terminal: the buffered lines that
// are records of their own are cut, tested and composed in one pass over each (`show_lines`).
// Stops before a line that opens a record over several lines or is not UTF-8, which the slow
// path then reads; with a keyword also after a run of lines that did not match, so that the
// look-ahead can pass over the rest where matches are rare.
fast_show show_buffered_records(search_state& s, const run_state& run, console& io) {
    if (run.r_key != PAGER_CONTINUOUS || io.out.escape_controls || !is_idle(s.assembler) ||
        s.reader.next_index <= run.title_org_end_gyou)
        return fast_show::none;
    const std::string_view lines = buffered_lines(s.reader);
    if (lines.empty()) return fast_show::none;
    const std::uint64_t pos = next_line_offset(s.reader);
    if (s.valid_until <= pos) {
        // The lines up to the first that is not UTF-8; a line feed ends every sequence, so the
        // validator's offset is in that line.
        const std::size_t bad = find_invalid_utf8(lines, s.level);
        s.valid_until = pos + (bad == lines.size() ? lines.size() : line_start_of(lines, bad));
    }
    const auto limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(s.valid_until - pos, lines.size()));
    output_stream& out = io.out;
    out.hold_lines = true;
    return show_lines(s, run, io, lines, limit);
}

// Feeds one line to the record being assembled; true when a record is complete, and then
// `record` holds its text. A line that completes a record on its own is the record text as it
// stands, without a copy.
inline bool assemble(search_state& s, const physical_line& line, std::string_view& record) {
    record = line.text;
    if (is_idle(s.assembler) && !line.text.empty() &&
        count_double_quotes(line.text, s.level) % 2 == 0)
        return true;
    if (!push_line(s.assembler, line.text, line.index)) return false;
    take_record(s.assembler, s.record_text);
    record = s.record_text;
    return true;
}

// The test: the chosen field, upper-cased, against the condition. With every record to be
// shown the field is not needed.
inline bool record_matches(search_state& s, const run_state& run, std::string_view record) {
    if (run.d_key) return true;
    std::string_view item_found;
    line_item_at(record, run.input_title_no, item_found, s.level);
    s.item_found_upper.clear();
    append_upper(s.item_found_upper, item_found);
    return matches_condition(run, s.item_found_upper);
}

// The keywords a line must hold one of to match: none when every record is shown or the
// look-ahead is off, the first for one keyword or AND (alone a necessary condition), both for
// OR.
std::span<const std::string_view> keys_to_look_for(const run_state& run, bool look_ahead_on,
                                                   std::string_view (&keys)[2]) {
    keys[0] = run.keyw1_upper;
    keys[1] = run.keyw2_upper;
    if (!look_ahead_on || run.d_key) return {};
    return std::span<const std::string_view>(keys, run.keyw2_yes && !run.key_and ? 2 : 1);
}

run_failure output_failure() {
    run_failure f;
    f.kind = failure_kind::output_failed;
    return f;
}

}  // namespace

pass_result search_pass(run_state& run, console& io, const pass_tuning& tuning) {
    pass_result result;
    search_state s;
    s.level = tuning.level;
    result.failure = open_for_pass(s.reader, run.filename, s.level, tuning.block_size, io.out.fd);
    if (result.failure.kind != failure_kind::none) {
        result.end = pass_end::failed;
        return result;
    }
    s.assembler = make_record_assembler(DATA_JOIN, s.level);
    std::string_view keys[2];
    s.ahead = make_look_ahead(keys_to_look_for(run, tuning.look_ahead, keys), s.level,
                              run.input_title_no);
    s.labels = field_labels(run, io.out.escape_controls);
    s.packed = pack_labels(s.labels);
    const std::string* const keys_upper[2] = {&run.keyw1_upper, &run.keyw2_upper};
    for (std::size_t k = 0; k < 2; ++k) {
        s.key_is_ascii[k] = find_non_ascii(*keys_upper[k], s.level) == keys_upper[k]->size();
        s.key_needles[k] = make_needle(*keys_upper[k], true);
    }
    run.r_key.clear();
    start_progress(io.out.progress, s.reader.size_at_open);
    const progress_session progress{io.out.progress};

    for (;;) {
        if (!after_block_read(s, io.out)) {
            result.end = pass_end::failed;
            result.failure = output_failure();
            break;
        }
        if (pass_over_unmatchable(s, run)) continue;
        if (tuning.look_ahead) {
            const fast_show shown = show_buffered_records(s, run, io);
            if (shown == fast_show::output_failed) {
                result.end = pass_end::failed;
                result.failure = output_failure();
                break;
            }
            if (shown == fast_show::some) continue;
        }

        // The slow path: one physical line. The header's lines are passed over unread, so
        // they are not even validated.
        const bool in_header = s.reader.next_index <= run.title_org_end_gyou;
        const physical_line line = read_line(s.reader, !in_header);
        if (line.status == line_status::end) break;
        if (line.status != line_status::line) {
            result.end = pass_end::failed;
            result.failure = failure_from(line, s.assembler);
            break;
        }
        if (in_header) continue;

        std::string_view record;
        if (!assemble(s, line, record)) continue;
        if (!record_matches(s, run, record)) continue;

        line_items(record, s.gyou, s.level);
        const pager_answer answer = show_record(run, io, s.labels, s.gyou, s.screen);
        if (answer == pager_answer::go_on) continue;
        if (answer == pager_answer::cancel) {
            result.end = pass_end::cancelled;
        } else {
            result.end = pass_end::failed;
            result.failure = output_failure();
        }
        break;
    }
    close_line_reader(s.reader);
    if (result.end != pass_end::finished) return result;

    note_unfinished_record(result, s.assembler);
    result.file_shrank = s.reader.shrank;
    print(io.out, END_MESSAGE);
    if (output_failed(io.out)) {
        result.end = pass_end::failed;
        result.failure = output_failure();
    }
    return result;
}

}  // namespace rowpeek
