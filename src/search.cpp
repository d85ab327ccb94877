#include "search.h"

#include <charconv>
#include <string>

#include "csv_records.h"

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

run_failure failure_from(const physical_line& line) {
    run_failure f;
    f.kind =
        line.status == line_status::bad_utf8 ? failure_kind::bad_utf8 : failure_kind::read_error;
    f.line_index = line.index;
    f.error_number = line.error_number;
    return f;
}

run_failure open_failure(const open_result& opened) {
    run_failure f;
    f.kind = opened.status == open_status::not_a_file ? failure_kind::not_a_file
                                                      : failure_kind::cannot_open;
    f.error_number = opened.error_number;
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header and column choice

run_failure header_pass(run_state& run) {
    line_reader reader;
    const open_result opened = open_line_reader(reader, run.filename);
    if (opened.status != open_status::opened) return open_failure(opened);
    record_assembler assembler = make_record_assembler(TITLE_JOIN);
    run_failure failure;
    for (;;) {
        const physical_line line = read_line(reader);
        if (line.status == line_status::end) break;
        if (line.status != line_status::line) {
            failure = failure_from(line);
            break;
        }
        if (push_line(assembler, line.text, line.index)) {
            std::string record;
            take_record(assembler, record);
            std::vector<std::string_view> fields;
            line_items(record, fields);
            run.title.assign(fields.begin(), fields.end());
            run.title_org_end_gyou = line.index;
            break;
        }
    }
    close_line_reader(reader);
    run.item_suu = run.title.size();
    return failure;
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
    if (!run.keyw2_yes) return contains(item_found_upper, run.keyw1_upper);
    if (run.key_and) {
        return contains(item_found_upper, run.keyw1_upper) &&
               contains(item_found_upper, run.keyw2_upper);
    }
    return contains(item_found_upper, run.keyw1_upper) ||
           contains(item_found_upper, run.keyw2_upper);
}

// ---------------------------------------------------------------------------------------------
// Search pass

pager_answer show_record(run_state& run, console& io, const std::vector<std::string_view>& gyou,
                         std::string& screen) {
    const bool escape = io.out.escape_controls;
    screen.clear();
    screen += '\n';
    for (std::uint64_t i = 0; i < run.item_suu; ++i) {
        append_number(screen, i);
        screen += ' ';
        append_from_file(screen, run.title[i], escape);
        screen += FIELD_SEPARATOR;
        append_from_file(screen, field_or_empty(gyou, i), escape);
        screen += '\n';
    }
    screen += RECORD_RULE;
    if (run.r_key == PAGER_CONTINUOUS) {
        print(io.out, screen);
        return output_failed(io.out) ? pager_answer::output_failed : pager_answer::go_on;
    }
    screen += PAGER_PROMPT;
    if (!prompt(io.out, screen)) return pager_answer::output_failed;
    run.r_key = get_input_string(io.in);
    print(io.out, "\n");
    if (output_failed(io.out)) return pager_answer::output_failed;
    return run.r_key == PAGER_CANCEL ? pager_answer::cancel : pager_answer::go_on;
}

pass_result search_pass(run_state& run, console& io) {
    pass_result result;
    line_reader reader;
    const open_result opened = open_line_reader(reader, run.filename);
    if (opened.status != open_status::opened) {
        result.end = pass_end::failed;
        result.failure = open_failure(opened);
        return result;
    }
    record_assembler assembler = make_record_assembler(DATA_JOIN);
    run.r_key.clear();

    std::string record_text;
    std::vector<std::string_view> gyou;
    std::string item_found_upper;
    std::string screen;
    for (;;) {
        // The header's lines are passed over unread, so they are not even validated.
        const bool in_header = reader.next_index <= run.title_org_end_gyou;
        const physical_line line = read_line(reader, !in_header);
        if (line.status == line_status::end) break;
        if (line.status == line_status::read_error ||
            (line.status == line_status::bad_utf8 && !in_header)) {
            result.end = pass_end::failed;
            result.failure = failure_from(line);
            break;
        }
        if (in_header) continue;

        if (!push_line(assembler, line.text, line.index)) continue;
        take_record(assembler, record_text);
        line_items(record_text, gyou);

        // With every record to be shown the field is not needed for any test.
        if (!run.d_key) {
            item_found_upper.clear();
            append_upper(item_found_upper, field_or_empty(gyou, run.input_title_no));
        }
        if (!matches_condition(run, item_found_upper)) continue;
        const pager_answer answer = show_record(run, io, gyou, screen);
        if (answer == pager_answer::go_on) continue;
        result.end = answer == pager_answer::cancel ? pass_end::cancelled : pass_end::failed;
        if (answer == pager_answer::output_failed) result.failure.kind = failure_kind::write_error;
        break;
    }
    close_line_reader(reader);
    if (result.end != pass_end::finished) return result;

    if (!is_idle(assembler)) {
        result.unfinished_first_line = assembler.first_line_index;
        result.unfinished_lines = assembler.lines_held;
    }
    print(io.out, END_MESSAGE);
    if (output_failed(io.out)) {
        result.end = pass_end::failed;
        result.failure.kind = failure_kind::write_error;
    }
    return result;
}

}  // namespace rowpeek
