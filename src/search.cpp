#include "search.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <string>

#include "batch_show.h"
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

// What the search pass keeps from line to line: the file, the record being assembled, the
// look-ahead, and the buffers every record reuses.
struct search_state {
    simd_level level = simd_level::plain;
    line_reader reader;
    record_assembler assembler;
    look_ahead ahead;
    std::uint64_t blocks_seen = 0;
    std::vector<std::string> labels;
    batch_show batch;               // once the pager is off and the output is no terminal
    std::uint64_t valid_until = 0;  // file offset up to which the buffered lines are UTF-8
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

// The fast path once the pager is off and the output is no terminal: the buffered records are
// shown many at a time (`show_batch`). Stops before a record that opens past the lines read or
// a line that is not UTF-8, which the slow path then reads; with a keyword also after a run of
// records that did not match, so that the look-ahead can pass over the rest where matches are
// rare.
fast_show show_buffered_records(search_state& s, const run_state& run, console& io) {
    if (run.r_key != PAGER_CONTINUOUS || io.out.escape_controls || !is_idle(s.assembler) ||
        s.reader.next_index <= run.title_org_end_gyou)
        return fast_show::none;
    const std::string_view lines = buffered_lines(s.reader);
    if (lines.empty()) return fast_show::none;
    const std::uint64_t pos = next_line_offset(s.reader);
    // The look-ahead's first pass over the block validated it already, up to the start of the
    // first line that is not UTF-8 or to the end of what it scanned.
    if (s.ahead.usable && s.ahead.bad_utf8.at > s.valid_until) s.valid_until = s.ahead.bad_utf8.at;
    if (s.valid_until <= pos) {
        // The lines up to the first that is not UTF-8; a line feed ends every sequence, so the
        // validator's offset is in that line.
        const std::size_t bad = find_invalid_utf8(lines, s.level);
        s.valid_until = pos + (bad == lines.size() ? lines.size() : line_start_of(lines, bad));
    }
    // Marks are 32-bit offsets: at most a few stretches are marked before the next call.
    const auto limit = static_cast<std::size_t>(
        std::min<std::uint64_t>({s.valid_until - pos, lines.size(), std::uint64_t{1} << 31}));
    // Fields the look-ahead's scan saw only ASCII in need no look for other characters.
    const std::size_t ascii =
        s.ahead.usable && s.ahead.ascii_from <= pos && pos < s.ahead.ascii_until
            ? static_cast<std::size_t>(s.ahead.ascii_until - pos)
            : 0;
    io.out.hold_lines = true;
    const batch_result shown = show_batch(s.batch, run, io.out, lines, limit, ascii);
    skip_buffered_lines(s.reader, shown.bytes, shown.line_feeds);
    if (shown.output_failed) return fast_show::output_failed;
    return shown.bytes > 0 ? fast_show::some : fast_show::none;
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
    // A field that holds none of the look-ahead's needles and specials cannot match: the batches
    // test for them before upper-casing a field.
    std::vector<needle> must_hold_one;
    if (s.ahead.usable) {
        must_hold_one = s.ahead.needles;
        must_hold_one.insert(must_hold_one.end(), s.ahead.specials.begin(), s.ahead.specials.end());
    }
    s.batch = make_batch_show(run, s.labels, s.level, must_hold_one);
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
