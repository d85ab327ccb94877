// The entry: argument checks, the stages of a run in order, and the one place that turns a
// failure into a report on standard error and an exit status.
#include "main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console.h"
#include "csv_records.h"
#include "encoding_guess.h"
#include "kernels.h"
#include "search.h"

namespace rowpeek {

namespace {

constexpr std::string_view NO_ARGUMENT = "引数としてファイル名が指定されていません。\n";
constexpr std::string_view USAGE = "書式 rowpeek ファイル名\n";
constexpr std::string_view HELP_TEXT =
    "\nUTF8のcsvファイルをキーワードで検索して表示するプログラムです。\n"
    "SHIFT-JIS のファイルはエラーが出て表示できません。\n"
    "書式 rowpeek ファイル名\n"
    "取り扱える csv ファイルの仕様：\n"
    "　項目数（列数）の最大値は50です。\n"
    "　ファイルの文字コードは UTF8 のみです。\n"
    "更新日： 2021/03/31\n";
constexpr std::string_view HELP_SHORT = "-H";
constexpr std::string_view HELP_LONG = "--HELP";
constexpr std::string_view CSV_MARK = ".csv";
constexpr std::string_view NOT_CSV =
    "\n引数として指定された変数名の拡張子が .csv ではありません。\n\n";
constexpr std::string_view NOT_FOUND = " はこのフォルダーに存在しません。やり直してください。\n\n";
constexpr std::string_view OUT_OF_MEMORY = "メモリが足りないため、続けられません";
// The same, whole, for when even the report cannot be made.
constexpr std::string_view OUT_OF_MEMORY_LINE = "rowpeek: メモリが足りないため、続けられません\n";
// Stands for the source encoding in the conversion command when it cannot be told. The
// parentheses are a syntax error to the shell, which then refuses the whole line before it
// runs anything: pasted unchanged, the command creates no file, not even an empty one for the
// output. Filled in, it converts.
constexpr std::string_view UNKNOWN_ENCODING = "(元の文字コード)";

// Exit statuses: 0 for every orderly end; the failures have one each, so that a script can
// tell them apart.
constexpr int EXIT_ORDERLY = 0;
constexpr int EXIT_CANNOT_READ = 1;
constexpr int EXIT_NOT_UTF8 = 2;
constexpr int EXIT_CANNOT_WRITE = 3;
constexpr int EXIT_OUT_OF_MEMORY = 4;

bool is_help_switch(std::string_view argument) {
    // An argument that is not UTF-8 has no upper-case form and cannot be the switch. It is
    // short: the plain check needs no set-up.
    if (!is_valid_utf8(argument, simd_level::plain)) return false;
    const std::string hp = to_upper(argument);
    return hp == HELP_SHORT || hp == HELP_LONG;
}

// The checks before a run; true when the run may start. Whatever the checks print ends the
// run in order.
bool arguments_allow_run(std::span<char* const> args, output_stream& out) {
    if (args.size() < 2) {
        print(out, NO_ARGUMENT);
        print(out, USAGE);
        return false;
    }
    const std::string_view filename = args[1];
    if (is_help_switch(filename)) {
        print(out, HELP_TEXT);
        return false;
    }
    if (!contains(filename, CSV_MARK)) {
        print(out, NOT_CSV);
        return false;
    }
    if (!path_exists(args[1])) {
        std::string message("\n");
        message += filename;
        message += NOT_FOUND;
        print(out, message);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reports on standard error

void write_error_text(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

std::string system_reason(int error_number) {
    return error_number == 0 ? std::string()
                             : std::string("（") + std::strerror(error_number) + "）";
}

// The bytes the encoding guess looks at: the line that is not UTF-8 and what follows it, at
// most ENCODING_SAMPLE_SIZE; fewer, or none, when the file has changed or gone since.
std::string encoding_sample(const std::string& path, std::uint64_t offset) {
    std::string sample(ENCODING_SAMPLE_SIZE, '\0');
    std::size_t got = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        while (got < sample.size()) {
            const ssize_t n = ::pread(fd, sample.data() + got, sample.size() - got,
                                      static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    sample.resize(got);
    return sample;
}

// A name for the converted copy that names nothing yet, not even a dangling symbolic link,
// so that following the advice overwrites nothing.
std::string unused_converted_path(const std::string& path) {
    std::string name;
    for (unsigned attempt = 1; attempt <= 1000; ++attempt) {
        name = converted_path(path, attempt);
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) break;
    }
    return name;
}

// What to do about a file that is not UTF-8: the likely encoding, and on a line of its own
// the command that converts the file, ready to paste into a shell. When the encoding cannot be
// told, a hint at what the file may be, and a command that runs only once the name is filled in.
std::string conversion_advice(const std::string& filename, std::uint64_t offset) {
    const std::string sample = encoding_sample(filename, offset);
    const text_encoding encoding = guess_encoding(sample, offset == 0);
    std::string text;
    std::string_view from = iconv_name(encoding);
    if (encoding == text_encoding::unknown) {
        from = UNKNOWN_ENCODING;
        text = "文字コードは判定できませんでした。";
        const std::string_view family = family_description(guess_family(sample));
        if (!family.empty()) {
            text += family;
            text += "のファイルかもしれません。";
        }
        text += "文字コードの名前を iconv -l の一覧で確かめ、次のコマンドの ";
        text += from;
        text +=
            " を括弧ごとその名前に置き換えて、UTF-8 に変換してから開いてください"
            "（置き換えるまでは、シェルはこのコマンドを実行しません）:\n";
    } else {
        text = "文字コードは ";
        text += encoding_description(encoding);
        text += " のようです。次のコマンドで UTF-8 に変換してから開いてください:\n";
    }
    text += conversion_command(from, filename, unused_converted_path(filename));
    return text;
}

// How the report and the early notice both begin for a line that is not UTF-8.
std::string line_not_utf8(const std::string& filename, std::uint64_t line_index) {
    return "ファイル " + filename + " の " + std::to_string(line_index + 1) +
           " 行目は UTF-8 として正しくありません。";
}

// One line on standard error for a failure, and the exit status that goes with it; a file
// that is not UTF-8 gets a second line, the command that converts it.
int report_failure(const run_failure& failure, std::string_view name) {
    const std::string filename(name);
    std::string text(PROGRAM_NAME);
    text += ": ";
    int status = EXIT_CANNOT_READ;
    const std::string line_number = std::to_string(failure.line_index + 1);
    switch (failure.kind) {
        case failure_kind::none:
            return EXIT_ORDERLY;
        case failure_kind::cannot_open:
            text += "ファイル " + filename + " を開けません" + system_reason(failure.error_number);
            break;
        case failure_kind::not_a_file:
            text +=
                filename + " は通常のファイルではないため、読み込めません（先頭から二度読むため）";
            break;
        case failure_kind::input_is_output:
            text += "ファイル " + filename +
                    " は標準出力の書き込み先と同じファイルのため、読み込みません"
                    "（書いたものを読み、読んだものを書き足し続けることになるため）";
            break;
        case failure_kind::read_error:
            if (failure.error_number == EISDIR) {
                text += filename + " はディレクトリのため、読み込めません";
                break;
            }
            text += "ファイル " + filename + " の " + line_number + " 行目を読み込めません" +
                    system_reason(failure.error_number);
            break;
        case failure_kind::bad_utf8:
            text += line_not_utf8(filename, failure.line_index) +
                    conversion_advice(filename, failure.offset);
            status = EXIT_NOT_UTF8;
            break;
        case failure_kind::unfinished_character:
            text += "ファイル " + filename + " の " + line_number +
                    " 行目（最後の行）は文字の途中で終わっています。"
                    "ファイルが途中で切れているか、まだ書き込まれている途中です";
            status = EXIT_NOT_UTF8;
            break;
        case failure_kind::output_failed:
            text += "標準出力に書き込めません" + system_reason(failure.error_number);
            status = EXIT_CANNOT_WRITE;
            break;
        case failure_kind::record_too_large:
            text += "メモリが足りないため、ファイル " + filename + " の " + line_number +
                    " 行目から始まるレコードを読み込めません（" + std::to_string(failure.bytes) +
                    " バイトまで読んだところ）";
            status = EXIT_OUT_OF_MEMORY;
            break;
        case failure_kind::answer_too_long:
            text += "メモリが足りないため、回答を読み込めません（回答の行が長すぎます。" +
                    std::to_string(failure.bytes) + " バイトまで読んだところ）";
            status = EXIT_OUT_OF_MEMORY;
            break;
        case failure_kind::out_of_memory:
            text += OUT_OF_MEMORY;
            status = EXIT_OUT_OF_MEMORY;
            break;
    }
    text += "\n";
    write_error_text(text);
    return status;
}

// The report needs a little memory of its own; should even that be missing, a fixed line
// tells what happened.
int report_failure_within_memory(const run_failure& failure, std::string_view filename) {
    try {
        return report_failure(failure, filename);
    } catch (const std::bad_alloc&) {
        write_error_text(OUT_OF_MEMORY_LINE);
        return EXIT_OUT_OF_MEMORY;
    }
}

// A notice: the run goes on, or ends in order, but the user should know what it did not
// show. Built by `compose`; should memory be short, only the notice is lost.
template <class Compose>
void notice(Compose compose) {
    try {
        std::string text(PROGRAM_NAME);
        text += ": 注意: ";
        compose(text);
        text += '\n';
        write_error_text(text);
    } catch (const std::bad_alloc&) {
    }
}

// A record left open at the end of a pass: `what` it was and `so` what its loss means. One stray
// double quote can swallow every record after it, or the whole file into the header, so the
// user is told where it began and how many lines it took.
void report_left_open(const pass_result& pass, std::string_view filename, std::string_view what,
                      std::string_view so) {
    if (pass.unfinished_lines == 0) return;
    notice([&](std::string& text) {
        text += "ファイル " + std::string(filename) + " の " +
                std::to_string(pass.unfinished_first_line + 1) + " 行目から始まる" +
                std::string(what) + "（" + std::to_string(pass.unfinished_lines) +
                " 行）は、ダブルクォートが閉じないままファイルが終わったため、" + std::string(so);
    });
}

// A record that never closed is dropped from the output.
void report_unfinished_record(const pass_result& pass, std::string_view filename) {
    report_left_open(pass, filename, "レコード", "表示していません");
}

// A header that never closed leaves the title list empty; said before that list.
void report_unfinished_header(const pass_result& header, std::string_view filename) {
    report_left_open(header, filename, "ヘッダー", "列名がありません");
}

// A file cut short while it was read ends the pass with what had been read.
void report_shrunk_file(const pass_result& pass, std::string_view filename) {
    if (!pass.file_shrank) return;
    notice([&](std::string& text) {
        text += "ファイル " + std::string(filename) +
                " は読んでいる間に短くなりました。読めたところまでで終えています";
    });
}

// A line that is not UTF-8 among those the header pass read anyway: said before the title
// list, so that nobody chooses a column and types keywords only to learn it at that line. The
// run goes on, shows the records before the line and ends there with the report.
void report_line_not_utf8_ahead(const pass_result& header, const std::string& filename) {
    const line_position& line = header.not_utf8_ahead;
    if (!line.found) return;
    notice([&](std::string& text) {
        text += line_not_utf8(filename, line.index);
        text += "検索はこの行の手前で止まります。";
        text += conversion_advice(filename, line.offset);
    });
}

struct run_outcome {
    run_failure failure;
    pass_result header;
    pass_result pass;
};

run_outcome run_program(std::span<char* const> args, console& io) {
    run_outcome outcome;
    if (!arguments_allow_run(args, io.out)) return outcome;
    // The processor is asked once which byte kernels it runs; every stage is handed the answer.
    const simd_level level = detect_simd_level();
    run_state run;
    run.filename = args[1];

    outcome.header = header_pass(run, level, io.out.fd);
    outcome.failure = outcome.header.failure;
    if (outcome.failure.kind != failure_kind::none) return outcome;
    // Said before the column list: the first two explain it, the third spares the user a
    // dialogue that can only end at a line that is not UTF-8.
    report_unfinished_header(outcome.header, run.filename);
    report_shrunk_file(outcome.header, run.filename);
    report_line_not_utf8_ahead(outcome.header, run.filename);

    switch (choose_column(run, io)) {
        case column_choice::out_of_range:
            return outcome;
        case column_choice::output_failed:
            outcome.failure.kind = failure_kind::output_failed;
            return outcome;
        case column_choice::chosen:
            if (!keyword_dialogue(run, io)) {
                outcome.failure.kind = failure_kind::output_failed;
                return outcome;
            }
            break;
        case column_choice::all_records:
            break;
    }
    pass_tuning tuning;
    tuning.level = level;
    outcome.pass = search_pass(run, io, tuning);
    outcome.failure = outcome.pass.failure;
    return outcome;
}

// Running out of memory is one more failure that ends the run. Everything that grows with the
// input lives in an owned string or vector, so unwinding to here frees it, closes the file and
// leaves behind only what was printed in whole.
run_outcome run_within_memory(std::span<char* const> args, console& io) {
    run_outcome outcome;
    try {
        return run_program(args, io);
    } catch (const memory_shortage& shortage) {
        outcome.failure.kind = shortage.what == shortage_of::record ? failure_kind::record_too_large
                                                                    : failure_kind::answer_too_long;
        outcome.failure.line_index = shortage.line_index;
        outcome.failure.bytes = shortage.bytes;
    } catch (const std::bad_alloc&) {
        outcome.failure.kind = failure_kind::out_of_memory;
    } catch (const std::length_error&) {
        outcome.failure.kind = failure_kind::out_of_memory;
    }
    return outcome;
}

// The last resort: the C++ runtime calls this when it cannot even allocate the exception that
// says memory ran out. The fixed line needs no memory; the status is that of any shortage.
[[noreturn]] void end_when_nothing_can_be_allocated() noexcept {
    write_error_text(OUT_OF_MEMORY_LINE);
    std::_Exit(EXIT_OUT_OF_MEMORY);
}

// A closed standard stream would be handed to the next file opened: then answers could be
// read from the CSV file, or output written into it. A closed one is reopened on /dev/null
// for reading, so reading it meets the end and writing it fails and is reported.
void keep_standard_streams_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

bool path_exists(const char* path) {
    // Only these two say that nothing is there. A path that cannot be looked up for another
    // reason (no search permission, a loop of links, a name too long) names something that
    // cannot be opened, and opening it reports why.
    struct stat st {};
    return ::stat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace rowpeek

int main(int argc, char** argv) {
    using namespace rowpeek;
    keep_standard_streams_open();
    // A reader that went away, and a file-size limit reached, must show up as a failed write,
    // not as a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_terminate(end_when_nothing_can_be_allocated);

    console io;
    io.out.escape_controls = ::isatty(STDOUT_FILENO) == 1;
    // Progress is for a person watching: on a terminal only, never into a file or a pipe.
    io.out.progress.fd = ::isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1;
    io.out.progress.answers_echoed = ::isatty(STDIN_FILENO) == 1;
    // Only the first argument is used; the rest are not even copied.
    const std::span<char* const> args(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    run_outcome outcome = run_within_memory(args, io);

    if (!flush(io.out) && outcome.failure.kind == failure_kind::none) {
        outcome.failure.kind = failure_kind::output_failed;
    }
    if (outcome.failure.kind == failure_kind::output_failed) {
        outcome.failure.error_number = io.out.error_number;
    }
    const std::string_view filename = args.size() >= 2 ? args[1] : "";
    report_unfinished_record(outcome.pass, filename);
    report_shrunk_file(outcome.pass, filename);
    return report_failure_within_memory(outcome.failure, filename);
}
