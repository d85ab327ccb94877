#include "search.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "csv_records.h"
#include "unicode_tables.h"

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
    f.kind =
        line.status == line_status::bad_utf8 ? failure_kind::bad_utf8 : failure_kind::read_error;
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
            failure = failure_from(line, assembler);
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

// Copies a short piece without a call into the C library: most labels and fields are a few
// bytes long, and a call would cost more than the copy. Reads and writes stay inside both.
inline char* put(char* to, std::string_view piece) {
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

// Appends one record as shown, its bytes as they are: an empty line, one line per title
// (label, field, line feed), and the rule.
void compose_record(std::string& text, const std::vector<std::string>& labels,
                    const std::vector<std::string_view>& gyou) {
    std::size_t size = 1 + RECORD_RULE.size();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        size += labels[i].size() + field_or_empty(gyou, i).size() + 1;
    }
    const std::size_t from = text.size();
    text.resize(from + size);
    char* p = text.data() + from;
    *p++ = '\n';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        p = put(p, labels[i]);
        p = put(p, field_or_empty(gyou, i));
        *p++ = '\n';
    }
    put(p, RECORD_RULE);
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
    if (continuous) {
        // Nobody answers from here on: when the output is no terminal, records gather into
        // large writes.
        io.out.hold_lines = !io.out.escape_controls;
    }
    // In the continuous state the record goes straight into the output buffer.
    std::string& text = continuous ? io.out.pending : screen;
    if (!continuous) text.clear();
    const std::size_t from = text.size();
    // A record is shown whole or not at all: should memory run out while it is composed in
    // the output buffer, what was added of it goes again before anything writes it.
    pending_rollback rollback{text, from};
    if (io.out.escape_controls) {
        text += '\n';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            text += labels[i];
            append_escaped(text, field_or_empty(gyou, i));
            text += '\n';
        }
        text += RECORD_RULE;
    } else {
        compose_record(text, labels, gyou);
    }
    rollback.kept = true;
    if (continuous) {
        printed_in_place(io.out, from);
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

// ---------------------------------------------------------------------------------------------
// Passing over lines that cannot show anything
//
// While no record is open, a line with an even number of double quotes is a record of its own
// (or, when empty, nothing at all). If such a line cannot contain the keyword, it shows
// nothing, and reading it line by line would only cost time. The search pass therefore looks
// ahead through the lines already read for the next line that needs the full treatment: one
// that opens a multi-line record, one that is not valid UTF-8, or one that may hold a match.

// A necessary condition for a line to hold a match: it contains one of `needles`, or one of
// `specials` (non-ASCII characters whose upper case brings in ASCII letters of a keyword).
struct line_prefilter {
    bool usable = false;
    simd_level level = best_simd_level();
    std::vector<needle> needles;
    std::vector<std::string> specials;
};

// How many code points a needle set may grow to before looking ahead is not worth it.
constexpr std::size_t MAX_NEEDLES = 8;

std::string utf8_of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Calls `visit(cp, mapping)` for every non-ASCII character that has an uppercase mapping,
// passing over the ranges that have none.
template <class Visit>
void for_each_mapping(Visit visit) {
    for (char32_t cp = 0x80; cp <= unicode::max_mapped_code_point; ++cp) {
        const auto lead = static_cast<unsigned char>(0xE0 | (cp >> 12));
        if (cp >= 0x3000 && cp <= 0xFFFF && has_no_upper_range(lead)) {
            cp |= 0xFFF;  // on to the next range of 4096
            continue;
        }
        const std::string_view mapped = unicode::upper_mapping(cp);
        if (!mapped.empty()) visit(cp, mapped);
    }
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every character whose upper case contains `character` (UTF-8 of one character that is
// already upper case), the character itself included.
std::vector<std::string> sources_of(std::string_view character) {
    std::vector<std::string> sources{std::string(character)};
    for_each_mapping([&](char32_t cp, std::string_view mapped) {
        if (mapped.find(character) != std::string_view::npos) sources.push_back(utf8_of(cp));
    });
    return sources;
}

// Adds what a line must contain for its upper case to contain `key_upper`.
bool add_keyword(line_prefilter& f, std::string_view key_upper) {
    if (key_upper.empty()) return false;
    if (is_ascii(key_upper)) {
        // Only ASCII characters, or the few others whose upper case is partly ASCII, can
        // become these bytes.
        f.needles.push_back({std::string(key_upper), true});
        for_each_mapping([&](char32_t cp, std::string_view mapped) {
            const bool brings_key_byte = std::any_of(mapped.begin(), mapped.end(), [&](char c) {
                return static_cast<unsigned char>(c) < 0x80 &&
                       key_upper.find(c) != std::string_view::npos;
            });
            if (brings_key_byte) f.specials.push_back(utf8_of(cp));
        });
        return true;
    }
    // Any non-ASCII character of the keyword must come from one of its sources; the one with
    // the fewest sources makes the narrowest filter.
    std::vector<std::string> best;
    for (std::size_t i = 0; i < key_upper.size();) {
        const auto lead = static_cast<unsigned char>(key_upper[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead >= 0x80) {
            std::vector<std::string> sources = sources_of(key_upper.substr(i, length));
            if (best.empty() || sources.size() < best.size()) best = std::move(sources);
        }
        i += length;
    }
    if (best.size() > MAX_NEEDLES) return false;
    for (std::string& source : best) f.needles.push_back({std::move(source), false});
    return true;
}

line_prefilter make_line_prefilter(const run_state& run) {
    line_prefilter f;
    if (run.d_key) return f;
    // With AND the first keyword alone is a necessary condition.
    f.usable = add_keyword(f, run.keyw1_upper);
    if (f.usable && run.keyw2_yes && !run.key_and) f.usable = add_keyword(f, run.keyw2_upper);
    f.usable = f.usable && f.needles.size() <= MAX_NEEDLES;
    return f;
}

// What one look-ahead found, for the positions the pass has reached since: the file offset of
// the start of the next line it flags, or, when `found` is false, that no line flags before `at`.
struct look_ahead {
    std::uint64_t at = 0;
    bool found = false;
};

// Start of the line in `lines` that holds offset `i`.
std::size_t line_start_of(std::string_view lines, std::size_t i) {
    const std::size_t lf = lines.rfind('\n', i == 0 ? 0 : i - 1);
    return (i == 0 || lf == std::string_view::npos) ? 0 : lf + 1;
}

// The next flagged line at or after `pos`, where `lines` starts; scans only what `memo` does
// not know yet. `scan` returns the offset of the first flagged line in its text, or its size.
template <class Scan>
std::uint64_t next_flagged(look_ahead& memo, std::uint64_t pos, std::string_view lines, Scan scan) {
    if (memo.found && memo.at >= pos) return memo.at;
    if (memo.found || memo.at < pos) memo = look_ahead{pos, false};
    const std::size_t from = static_cast<std::size_t>(memo.at - pos);
    if (from < lines.size()) {
        const std::size_t hit = scan(lines.substr(from));
        memo.found = hit < lines.size() - from;
        memo.at += hit;
    }
    return memo.at;
}

struct look_aheads {
    std::uint64_t ascii_until = 0;  // the last UTF-8 scan saw only ASCII before this offset
    look_ahead utf8;
    look_ahead specials;
    look_ahead needles;
};

std::size_t first_bad_utf8_line(std::string_view lines, simd_level level) {
    if (is_valid_utf8(lines, level)) return lines.size();
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? lines.size() : end;
        if (!is_valid_utf8(lines.substr(start, stop - start))) return start;
        start = stop + 1;
    }
    return lines.size();
}

std::size_t first_line_with_special(std::string_view lines,
                                    const std::vector<std::string>& specials, simd_level level) {
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::size_t high = i + find_non_ascii(lines.substr(i), level);
        if (high == lines.size()) return lines.size();
        const std::size_t start = line_start_of(lines, high);
        std::size_t end = lines.find('\n', start);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        const std::string_view line = lines.substr(start, end - start);
        for (const std::string& special : specials) {
            if (line.find(special) != std::string_view::npos) return start;
        }
        i = end;
    }
    return lines.size();
}

// The start of the record that is open at `end` of `lines` (whole lines, starting with no
// record open): the last line start before `end` with an even number of quotes before it.
std::size_t open_record_start(std::string_view lines, std::size_t end) {
    bool open = true;
    while (end > 0) {
        const std::size_t start = line_start_of(lines, end - 1);
        open ^= count_double_quotes(lines.substr(start, end - start)) % 2 != 0;
        if (!open) return start;
        end = start;
    }
    return 0;
}

// How many bytes of `lines` (whole lines from file offset `pos`, no record open there) can be
// passed over, and how many line feeds they hold. A record whose lines hold no keyword shows
// nothing, whether it spans lines or not; so everything up to the first line that may match or
// is not valid UTF-8 goes, except a record still open there, which must be read from its start.
std::size_t passable_bytes(std::string_view lines, std::uint64_t pos, const line_prefilter& f,
                           look_aheads& memo, std::uint64_t& line_feeds) {
    line_feeds = 0;
    if (lines.empty()) return 0;
    std::uint64_t stop = next_flagged(memo.utf8, pos, lines, [&](std::string_view l) {
        const std::size_t ascii = find_non_ascii(l, f.level);
        memo.ascii_until = pos + static_cast<std::uint64_t>(l.data() - lines.data()) + ascii;
        if (ascii == l.size()) return l.size();
        const std::size_t start = line_start_of(l, ascii);
        return start + first_bad_utf8_line(l.substr(start), f.level);
    });
    // Specials are not ASCII: none can stand where the last scan saw only ASCII.
    if (!f.specials.empty() && memo.ascii_until < stop) {
        stop = std::min(stop, next_flagged(memo.specials, pos, lines, [&](std::string_view l) {
                            return first_line_with_special(l, f.specials, f.level);
                        }));
    }
    if (stop > pos) {
        stop = std::min(stop, next_flagged(memo.needles, pos, lines, [&](std::string_view l) {
                            const std::size_t at = find_first_needle(l, f.needles, f.level);
                            return at < l.size() ? line_start_of(l, at) : l.size();
                        }));
    }
    std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(stop - pos, lines.size()));
    byte_counts counts = count_line_feeds_and_quotes(lines.substr(0, skip), f.level);
    if (counts.double_quotes % 2 != 0) {
        skip = open_record_start(lines, skip);
        counts = count_line_feeds_and_quotes(lines.substr(0, skip), f.level);
    }
    line_feeds = counts.line_feeds;
    return skip;
}

}  // namespace

pass_result search_pass(run_state& run, console& io, const pass_tuning& tuning) {
    pass_result result;
    line_reader reader;
    const open_result opened = open_line_reader(reader, run.filename, tuning.block_size);
    if (opened.status != open_status::opened) {
        result.end = pass_end::failed;
        result.failure = open_failure(opened);
        return result;
    }
    record_assembler assembler = make_record_assembler(DATA_JOIN);
    run.r_key.clear();

    line_prefilter prefilter = make_line_prefilter(run);
    prefilter.usable = prefilter.usable && tuning.look_ahead;
    prefilter.level = tuning.level;
    look_aheads memo;
    const std::vector<std::string> labels = field_labels(run, io.out.escape_controls);
    std::string record_text;
    std::vector<std::string_view> gyou;
    std::string item_found_upper;
    std::string screen;
    std::uint64_t blocks_seen = 0;
    for (;;) {
        if (reader.blocks_read != blocks_seen) {
            // Held output lags the reading by one block at most.
            blocks_seen = reader.blocks_read;
            if (io.out.hold_lines && !flush(io.out)) {
                result.end = pass_end::failed;
                result.failure.kind = failure_kind::write_error;
                break;
            }
        }
        if (prefilter.usable && is_idle(assembler) && reader.next_index > run.title_org_end_gyou) {
            const std::string_view lines = buffered_lines(reader);
            std::uint64_t line_feeds = 0;
            const std::size_t skip =
                passable_bytes(lines, next_line_offset(reader), prefilter, memo, line_feeds);
            if (skip > 0) {
                skip_buffered_lines(reader, skip, line_feeds);
                continue;
            }
        }
        // The header's lines are passed over unread, so they are not even validated.
        const bool in_header = reader.next_index <= run.title_org_end_gyou;
        const physical_line line = read_line(reader, !in_header);
        if (line.status == line_status::end) break;
        if (line.status == line_status::read_error || line.status == line_status::out_of_memory ||
            (line.status == line_status::bad_utf8 && !in_header)) {
            result.end = pass_end::failed;
            result.failure = failure_from(line, assembler);
            break;
        }
        if (in_header) continue;

        // A line that completes a record on its own is the record text as it stands.
        std::string_view record = line.text;
        if (!is_idle(assembler) || line.text.empty() || count_double_quotes(line.text) % 2 != 0) {
            if (!push_line(assembler, line.text, line.index)) continue;
            take_record(assembler, record_text);
            record = record_text;
        }

        // With every record to be shown the field is not needed for any test.
        if (!run.d_key) {
            std::string_view item_found;
            line_item_at(record, run.input_title_no, item_found);
            item_found_upper.clear();
            append_upper(item_found_upper, item_found);
            if (!matches_condition(run, item_found_upper)) continue;
        }
        line_items(record, gyou);
        const pager_answer answer = show_record(run, io, labels, gyou, screen);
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
