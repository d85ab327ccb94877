// The whole dialogue on arbitrary standard input and a small arbitrary file, stage by stage
// as the program's entry runs it. After the dialogue the search pass runs twice with the
// same answers: once line by line with the normal block size, once with the look-ahead that
// passes over lines that cannot match and with a tiny block size, so that block ends fall
// everywhere. Both must print the same bytes and end the same way, and the line-by-line
// pass must show exactly the records that a plain model of the dialect says match. A third
// pass reads the file without its last few bytes, as it would find a file another program is
// still writing: a file that is UTF-8 in whole must never be taken for another encoding there.
//
// Input layout: one byte of flags (bit 0: standard output is a terminal, so file text is
// shown escaped; bits 1-4: the block size of the second pass; bits 5-7: the kernel level of
// that pass), two bytes little-endian whose low 14 bits are the file's length (cut to what is
// there) and whose top two say how often the file's lines after its first are repeated (see
// `grown`), the file, then everything typed on standard input.
//
// The repetition lets a small input make a file of thousands of records under one header,
// across many of the 4 KiB strides the look-ahead counts in: runs of records that nearly all
// match, or of lines that hold a keyword only in columns other than the chosen one.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "fuzz_support.h"
#include "main.h"
#include "search.h"

using fuzz::check;
using namespace rowpeek;

namespace {

constexpr std::size_t BLOCK_SIZES[16] = {1,  2,  3,  4,   5,   7,   8,    13,
                                         16, 31, 64, 100, 255, 256, 4096, 16384};

constexpr std::string_view RULE =
    "\n---------------------------------------------------------------\n";

// Bytes that would steer a terminal: C0 controls but TAB and LF, DEL, and C1 controls.
bool steers_a_terminal(std::string_view screen) {
    for (std::size_t i = 0; i < screen.size(); ++i) {
        const auto c = static_cast<unsigned char>(screen[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < screen.size() &&
            (static_cast<unsigned char>(screen[i + 1]) & 0xE0) == 0x80)
            return true;
    }
    return false;
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// How many data records of `file` meet the condition in `run`, worked out without the
// reader, the assembler or the search pass: physical lines cut here, records assembled by
// the quote parity of each line, empty lines between records skipped.
std::size_t matching_records(std::string_view file, const run_state& run) {
    std::vector<std::string_view> lines;
    for (std::size_t from = 0; from < file.size();) {
        std::size_t lf = file.find('\n', from);
        if (lf == std::string_view::npos) lf = file.size();
        std::string_view line = file.substr(from, lf - from);
        if (lf < file.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        from = lf + 1;
    }
    std::size_t matches = 0;
    std::string record;
    std::size_t held = 0;
    std::vector<std::string_view> fields;
    std::string upper;
    for (std::size_t index = run.title_org_end_gyou + 1; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        if (held == 0 && line.empty()) continue;
        if (held > 0) record += DATA_JOIN;
        record += line;
        ++held;
        const bool odd = count_double_quotes(line, detect_simd_level()) % 2 == 1;
        if (line.empty() || (held == 1 ? odd : !odd)) continue;
        line_items(record, fields, detect_simd_level());
        upper.clear();
        if (run.input_title_no < fields.size()) {
            append_upper_reference(upper, fields[run.input_title_no]);
        }
        matches += matches_condition(run, upper);
        record.clear();
        held = 0;
    }
    return matches;
}

// The file as searched: `file` with the lines after its first line repeated 1, 16 or 256
// times, or as often as fits, as `repeat` (0-3) says; never grown past 32 KiB: eight strides.
std::string grown(std::string_view file, unsigned repeat) {
    std::string text(file);
    const std::size_t first_line_end = file.find('\n');
    if (repeat == 0 || first_line_end == std::string_view::npos) return text;
    const std::string_view body = file.substr(first_line_end + 1);
    if (body.empty()) return text;
    constexpr std::size_t MOST_BYTES = 32 * 1024;
    const std::size_t times = repeat == 1   ? 16
                              : repeat == 2 ? 256
                                            : std::max<std::size_t>(1, MOST_BYTES / body.size());
    for (std::size_t i = 1; i < times && text.size() + body.size() <= MOST_BYTES; ++i) {
        text += body;
    }
    return text;
}

struct pass_run {
    pass_result result;
    std::string screen;
};

// One search pass from the given answers on, printing into a fresh memory file.
pass_run search(run_state run, const input_stream& answers, off_t answers_offset, bool terminal,
                const pass_tuning& tuning) {
    const fuzz::memory_file screen_file("");
    console io;
    io.in = answers;
    check(::lseek(io.in.fd, answers_offset, SEEK_SET) == answers_offset, "rewind the answers");
    io.out.fd = screen_file.fd();
    io.out.escape_controls = terminal;
    pass_run pass;
    pass.result = search_pass(run, io, tuning);
    check(flush(io.out), "writing to a memory file works");
    pass.screen = screen_file.contents();
    return pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool terminal = data[0] & 1;
    const std::size_t block_size = BLOCK_SIZES[(data[0] >> 1) & 0x0F];
    const std::string_view rest = fuzz::as_text(data + 3, size - 3);
    const std::size_t file_size =
        std::min<std::size_t>(data[1] | (data[2] & 0x3F) << 8, rest.size());
    const std::string file_text = grown(rest.substr(0, file_size), data[2] >> 6);
    const std::string_view file_bytes = file_text;
    const fuzz::memory_file file(file_bytes);
    const fuzz::memory_file typed(rest.substr(file_size));
    const fuzz::memory_file screen_file("");

    console io;
    io.in.fd = typed.fd();
    io.out.fd = screen_file.fd();
    io.out.escape_controls = terminal;
    run_state run;
    run.filename = file.path();

    if (header_pass(run, detect_simd_level(), STDOUT_FILENO).failure.kind != failure_kind::none)
        return 0;
    check(run.item_suu == run.title.size() && run.item_suu <= FIELD_TABLE_SIZE + 1,
          "the header has at most 51 titles");
    const column_choice choice = choose_column(run, io);
    check(choice != column_choice::output_failed, "writing to a memory file works");
    if (choice == column_choice::chosen) {
        check(run.input_title_no < run.item_suu, "the chosen column exists");
        check(keyword_dialogue(run, io), "writing to a memory file works");
    }
    check(flush(io.out), "writing to a memory file works");
    std::string dialogue = screen_file.contents();
    check(fuzz::valid_utf8(dialogue), "the screen gets valid UTF-8 only");
    if (terminal) {
        // The keywords are echoed as typed: they come from the person at the terminal, not
        // from the file. Everything else must reach the terminal inert.
        if (!run.keyw1.empty()) {
            const std::string echo = "\nkeyw1 = " + run.keyw1 + "\n\nkeyw2 = " + run.keyw2 + "\n\n";
            const std::size_t at = dialogue.find(echo);
            check(at != std::string::npos, "the keywords are echoed");
            dialogue.erase(at, echo.size());
        }
        check(!steers_a_terminal(dialogue), "no byte from the file steers the terminal");
    }
    if (choice == column_choice::out_of_range) return 0;

    const off_t answers_offset = ::lseek(typed.fd(), 0, SEEK_CUR);
    const pass_run plain = search(run, io.in, answers_offset, terminal, {.look_ahead = false});
    // The reference reads line by line with the plain kernels; the quick pass looks ahead with
    // one of the levels the processor runs, the first byte's top bits say which.
    const int best = static_cast<int>(detect_simd_level());
    const auto level = static_cast<simd_level>((data[0] >> 5) % (best + 1));
    const pass_run quick = search(run, io.in, answers_offset, terminal,
                                  {.block_size = block_size, .look_ahead = true, .level = level});

    check(plain.screen == quick.screen, "the look-ahead and any block size print the same");
    check(plain.result.end == quick.result.end &&
              plain.result.failure.kind == quick.result.failure.kind &&
              plain.result.failure.line_index == quick.result.failure.line_index,
          "the look-ahead and any block size end the same way");
    check(plain.result.unfinished_first_line == quick.result.unfinished_first_line &&
              plain.result.unfinished_lines == quick.result.unfinished_lines,
          "the look-ahead and any block size leave the same record open");
    check(plain.result.end != pass_end::failed ||
              plain.result.failure.kind == failure_kind::bad_utf8 ||
              plain.result.failure.kind == failure_kind::unfinished_character,
          "the pass fails only on a line that is not UTF-8");

    // Cut one to four bytes short, inside a character, as a file half-written may be.
    const std::size_t cut =
        file_bytes.empty()
            ? 0
            : file_bytes.size() - 1 - data[1] % std::min<std::size_t>(4, file_bytes.size());
    if (cut > 0 && (static_cast<unsigned char>(file_bytes[cut]) & 0xC0) == 0x80 &&
        fuzz::valid_utf8(file_bytes)) {
        const fuzz::memory_file half_written(file_bytes.substr(0, cut));
        run_state on_half = run;
        on_half.filename = half_written.path();
        const pass_run partial = search(on_half, io.in, answers_offset, terminal, {.level = level});
        check(partial.result.failure.kind != failure_kind::bad_utf8,
              "a file cut inside its last character is not called another encoding");
    }

    const std::string_view screen = plain.screen;
    check(fuzz::valid_utf8(screen), "the screen gets valid UTF-8 only");
    if (terminal) check(!steers_a_terminal(screen), "no byte from the file steers the terminal");
    if (plain.result.end == pass_end::finished) {
        check(screen.ends_with("\n検索が終了しました！！\n\n"),
              "a finished pass ends in its message");
        // Every shown record ends with the rule, which no title or field can imitate.
        check(count(screen, RULE) == matching_records(file_bytes, run),
              "the records shown are the records that match");
    } else if (plain.result.end == pass_end::cancelled) {
        check(screen.ends_with("-> \n"), "a cancelled pass ends after the pager's answer");
    }
    return 0;
}
