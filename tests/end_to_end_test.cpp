// End-to-end tests: run the built program in a scratch directory on small CSV files with
// scripted answers, and compare everything it writes, byte for byte, and its exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "screen_texts.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rowpeek::testing::read_file;

// ---------------------------------------------------------------------------------------------
// Harness

// A directory of its own for one run, removed with everything in it afterwards.
struct scratch_dir {
    fs::path path;
    scratch_dir() {
        std::string pattern = (fs::temp_directory_path() / "rowpeek-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};

struct run_options {
    bool stdin_closed = false;        // start the program with no standard input at all
    std::string stdout_path;          // send standard output there instead of capturing it
    bool stderr_with_stdout = false;  // both into one file, in the order they were written
};

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or 128 + the signal that ended the process
};

// A run that waits forever (on a FIFO without a writer, say) would stall the whole suite;
// this bound only turns such a hang into a failed test and measures nothing.
constexpr unsigned HANG_GUARD_SECONDS = 60;

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Redirects `fd` to `path`; in the child only, between fork and exec.
void redirect(const char* path, int flags, int fd) {
    const int opened = ::open(path, flags, 0600);
    if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
    ::close(opened);
}

// Runs the program with its standard streams on files rather than pipes, so that neither
// side can block the other however much it writes.
run_result run(const std::vector<std::string>& argv_texts, const fs::path& work_dir,
               const std::string& input, const run_options& options = {}) {
    scratch_dir capture;
    const std::string in_path = (capture.path / "stdin").string();
    const std::string out_path = (capture.path / "stdout").string();
    const std::string err_path = (capture.path / "stderr").string();
    const std::string out_target = options.stdout_path.empty() ? out_path : options.stdout_path;
    const std::string dir = work_dir.string();
    write_file(in_path, input);

    std::vector<std::string> args = argv_texts;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (options.stdin_closed) {
            ::close(STDIN_FILENO);
        } else {
            redirect(in_path.c_str(), O_RDONLY, STDIN_FILENO);
        }
        redirect(out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        if (options.stderr_with_stdout) {
            if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
        } else {
            redirect(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        }
        ::alarm(HANG_GUARD_SECONDS);
        ::execv(ROWPEEK_BINARY, argv.data());
        ::_exit(127);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    run_result result;
    if (options.stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

// The usual run: `csv` written to x.csv in a fresh directory, the program started on it.
run_result run_csv(std::string_view csv, const std::string& input) {
    scratch_dir work;
    write_file(work.path / "x.csv", csv);
    return run({"rowpeek", "x.csv"}, work.path, input);
}

void expect_orderly(const run_result& r, const std::string& expected_out) {
    EXPECT_EQ(r.out, expected_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A failure report or notice: `lines` whole lines on standard error (one, or two for a file
// that is not UTF-8: the report and the command that converts it), naming the program.
void expect_one_report_line(const std::string& err, long lines = 1) {
    EXPECT_EQ(err.rfind("rowpeek: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), lines) << err;
    EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
}

// The conversion command of a report on a file that is not UTF-8: its last line.
std::string conversion_command_of(const std::string& err) {
    const std::size_t end = err.empty() ? 0 : err.size() - 1;
    const std::size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
    return start == std::string::npos ? std::string() : err.substr(start + 1, end - start - 1);
}

// The first `lines` whole lines of `text`, and the rest.
std::pair<std::string, std::string> split_after_lines(const std::string& text, int lines) {
    std::size_t end = 0;
    for (int i = 0; i < lines; ++i) {
        const std::size_t line_feed = text.find('\n', end);
        if (line_feed == std::string::npos) return {text, ""};
        end = line_feed + 1;
    }
    return {text.substr(0, end), text.substr(end)};
}

// Runs `command` with /bin/sh in `dir`, as a user pasting it would; its exit status. A shell
// that is to refuse the command is `quiet`: what it says is expected.
int run_shell(const std::string& command, const fs::path& dir, bool quiet = false) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (quiet) redirect("/dev/null", O_WRONLY, STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// ---------------------------------------------------------------------------------------------
// What the program prints

using fields = std::vector<std::string>;

using namespace rowpeek::texts;
const std::string& USAGE_TEXT = USAGE;
const std::string& HELP_TEXT = HELP;
const std::string& NOT_CSV_TEXT = NOT_CSV;
const std::string& PAGER_BLOCK = PAGER_PROMPT;

// The numbered title list and the column prompt after it.
std::string title_list(const fields& titles) {
    std::string s = TITLE_LIST_HEADING;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string n = std::to_string(i);
        s +=
            std::string(3 - std::min<std::size_t>(3, n.size()), ' ') + n + "   " + titles[i] + "\n";
    }
    return s + COLUMN_PROMPT;
}

std::string chosen(const std::string& title) {
    return "\n選択したのは 「" + title + "」 です。\n\n";
}

std::string first_keyword_prompt(const std::string& title) {
    return "検索キーワードは2個入力できます。AND 検索と OR 検索は選択できます。\n"
           "「" +
           title + "」 の１個目の検索キーワードを入力してください\n （ENTER のみは全数表示）-> ";
}

std::string second_keyword_prompt(const std::string& title) {
    return "\n「" + title +
           "」 の2個目の検索キーワードを入力してください\n （無ければ ENTER のみ） -> ";
}

std::string keyword_echo(const std::string& keyw1, const std::string& keyw2) {
    return "\nkeyw1 = " + keyw1 + "\n\nkeyw2 = " + keyw2 + "\n\n";
}

// One shown record up to and including its rule; `values` holds one entry per title.
std::string record(const fields& titles, const fields& values) {
    std::string s = "\n";
    for (std::size_t i = 0; i < titles.size(); ++i) {
        s += std::to_string(i) + " " + titles[i] + " : " + values.at(i) + "\n";
    }
    return s + RECORD_RULE;
}

// A shown record followed by the pause and the line feed after its answer.
std::string paused(const fields& titles, const fields& values) {
    return record(titles, values) + PAGER_BLOCK + "\n";
}

// ---------------------------------------------------------------------------------------------
// Argument checks

TEST(ArgumentChecks, EachArgumentGetsItsTextAndStatusZero) {
    scratch_dir work;
    // Files named like the help switch must not turn it into a path.
    write_file(work.path / "-h", "id\n");
    write_file(work.path / "--help", "id\n");
    write_file(work.path / "DATA.CSV", "id\n");
    write_file(work.path / "report.csv.old", "id,name\n");
    write_file(work.path / "\xfe.csv", "id\n");
    fs::create_symlink("nowhere.csv", work.path / "data.csv");

    const std::string accepted = title_list({"id", "name"}) + END_MESSAGE;
    struct argument_case {
        const char* what;
        std::vector<std::string> argv;
        std::string out;
    };
    const argument_case cases[] = {
        {"no argument", {"rowpeek"}, USAGE_TEXT},
        {"no argument, not even the program's name", {}, USAGE_TEXT},
        {"-h", {"rowpeek", "-h"}, HELP_TEXT},
        {"-H", {"rowpeek", "-H"}, HELP_TEXT},
        {"--help", {"rowpeek", "--help"}, HELP_TEXT},
        {"--Help", {"rowpeek", "--Help"}, HELP_TEXT},
        {"--HELP", {"rowpeek", "--HELP"}, HELP_TEXT},
        {"--hElP", {"rowpeek", "--hElP"}, HELP_TEXT},
        {"help switch first, path second", {"rowpeek", "-h", "report.csv.old"}, HELP_TEXT},
        {"-h.csv is a path, not the switch", {"rowpeek", "-h.csv"}, not_found("-h.csv")},
        {"upper-case extension", {"rowpeek", "DATA.CSV"}, NOT_CSV_TEXT},
        {"name test before existence", {"rowpeek", "missing.txt"}, NOT_CSV_TEXT},
        {".csv inside the name", {"rowpeek", "report.csv.old"}, accepted},
        {"missing file",
         {"rowpeek", "missing.csv"},
         "\nmissing.csv はこのフォルダーに存在しません。やり直してください。\n\n"},
        {"dangling symbolic link", {"rowpeek", "data.csv"}, not_found("data.csv")},
        {"second argument ignored",
         {"rowpeek", "missing.csv", "report.csv.old"},
         not_found("missing.csv")},
        {"second argument not UTF-8", {"rowpeek", "report.csv.old", "\xff"}, accepted},
        {"missing path not UTF-8", {"rowpeek", "\xff.csv"}, not_found("\xff.csv")},
        {"existing path not UTF-8", {"rowpeek", "\xfe.csv"}, title_list({"id"}) + END_MESSAGE},
    };
    for (const argument_case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_orderly(run(c.argv, work.path, ""), c.out);
    }
}

// ---------------------------------------------------------------------------------------------
// Header and column choice

TEST(ColumnChoice, AnswersChooseAColumnAllRecordsOrStop) {
    // A header without data: every answer ends in a few lines, so each row shows only the
    // dialogue the answer leads to.
    const std::string csv = "id,name,comment\n";
    const auto column = [](const std::string& title) {
        return chosen(title) + first_keyword_prompt(title) + END_MESSAGE;
    };
    struct answer_case {
        const char* what;
        std::string input;
        std::string after_prompt;
    };
    const answer_case cases[] = {
        {"0 is the first column", "0\n", column("id")},
        {"plus sign", "+2\n", column("comment")},
        {"leading zero", "02\n", column("comment")},
        {"white space around the number", "\t1\u3000\n", column("name")},
        {"typed with CR LF", "1\r\n", column("name")},
        {"number of titles", "3\n", OUT_OF_RANGE},
        {"largest 64-bit number", "18446744073709551615\n", OUT_OF_RANGE},
        {"beyond 64 bits", "99999999999999999999\n", OUT_OF_RANGE},
        {"letters", "abc\n", OUT_OF_RANGE},
        {"minus sign", "-1\n", OUT_OF_RANGE},
        {"full-width digit", "１\n", OUT_OF_RANGE},
        {"space inside", "1 2\n", OUT_OF_RANGE},
        {"plus sign alone", "+\n", OUT_OF_RANGE},
        {"empty answer", "\n", END_MESSAGE},
        {"spaces only", "   \n", END_MESSAGE},
        {"ideographic space only", "\u3000\n", END_MESSAGE},
        {"not UTF-8", "\xff\n", END_MESSAGE},
        {"end of input", "", END_MESSAGE},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_orderly(run_csv(csv, c.input),
                       title_list({"id", "name", "comment"}) + c.after_prompt);
    }
}

TEST(ColumnChoice, NumbersAlignWithElevenOrMoreTitles) {
    const std::string csv = "a,b,c,d,e,f,g,h,i,j,k,l\n";
    const std::string list = TITLE_LIST_HEADING +
                             "  0   a\n  1   b\n  2   c\n  3   d\n  4   e\n  5   f\n"
                             "  6   g\n  7   h\n  8   i\n  9   j\n 10   k\n 11   l\n" +
                             COLUMN_PROMPT;
    expect_orderly(run_csv(csv, "11\n"),
                   list + chosen("l") + first_keyword_prompt("l") + END_MESSAGE);
    expect_orderly(run_csv(csv, "12\n"), list + OUT_OF_RANGE);
}

TEST(ColumnChoice, EmptyFileListsNoTitles) {
    expect_orderly(run_csv("", "\n"), TITLE_LIST_HEADING + COLUMN_PROMPT + END_MESSAGE);
    expect_orderly(run_csv("", "0\n"), TITLE_LIST_HEADING + COLUMN_PROMPT + OUT_OF_RANGE);
}

// ---------------------------------------------------------------------------------------------
// Keyword dialogue and search

TEST(Search, TypicalRunPrintsExactly) {
    const std::string csv =
        "id,name,comment\n"
        "1,tanaka,first\n"
        "2,suzuki,second\n"
        "3,Tanaka Ichiro,third\n";
    const std::string expected =
        "\n番号  タイトル名\n"
        "----  ------------------------------------------\n"
        "  0   id\n"
        "  1   name\n"
        "  2   comment\n"
        "\n検索するタイトルの No. を入力してください。\n"
        "（全データを対象とする場合は ENTER のみ） -> "
        "\n選択したのは 「name」 です。\n\n"
        "検索キーワードは2個入力できます。AND 検索と OR 検索は選択できます。\n"
        "「name」 の１個目の検索キーワードを入力してください\n （ENTER のみは全数表示）-> "
        "\n「name」 の2個目の検索キーワードを入力してください\n （無ければ ENTER のみ） -> "
        "\nkeyw1 = tanaka\n"
        "\nkeyw2 = \n\n"
        "\n"
        "0 id : 1\n"
        "1 name : tanaka\n"
        "2 comment : first\n"
        "---------------------------------------------------------------\n"
        "\n次のデータ表示には何かキーを押してください！\n"
        "次の表示から対象データを一気に表示する場合のみ、キー r を押してください。\n"
        "中止する場合は c を押してください -> "
        "\n"
        "\n"
        "0 id : 3\n"
        "1 name : Tanaka Ichiro\n"
        "2 comment : third\n"
        "---------------------------------------------------------------\n"
        "\n次のデータ表示には何かキーを押してください！\n"
        "次の表示から対象データを一気に表示する場合のみ、キー r を押してください。\n"
        "中止する場合は c を押してください -> "
        "\n"
        "\n検索が終了しました！！\n\n";
    expect_orderly(run_csv(csv, "1\ntanaka\n\n\n\n"), expected);
}

TEST(Search, KeywordsAndTheirCombinationPickRecords) {
    const std::string csv =
        "id,name\n"
        "1,tanaka taro\n"
        "2,Tanaka Jiro\n"
        "3,suzuki taro\n"
        "4,STRASSE\n"
        "5,straße\n"
        "6,xABCx\n"
        "7,ｔａｎａｋａ\n"
        "8\n";  // no name field at all: it counts as empty
    const std::vector<fields> people = {
        {"1", "tanaka taro"}, {"2", "Tanaka Jiro"}, {"3", "suzuki taro"},  {"4", "STRASSE"},
        {"5", "straße"},      {"6", "xABCx"},       {"7", "ｔａｎａｋａ"}, {"8", ""}};
    const fields titles = {"id", "name"};
    const auto one_keyword = [](const std::string& keyw1) {
        return second_keyword_prompt("name") + keyword_echo(keyw1, "");
    };
    const auto two_keywords = [](const std::string& keyw1, const std::string& keyw2) {
        return second_keyword_prompt("name") + keyword_echo(keyw1, keyw2) + AND_PROMPT + "\n";
    };
    struct keyword_case {
        const char* what;
        std::string answers;     // after the column answer 1
        std::string dialogue;    // after the first keyword prompt
        std::vector<int> shown;  // ids of the records shown
    };
    const keyword_case cases[] = {
        {"lower-case keyword", "tanaka\n\n", one_keyword("tanaka"), {1, 2}},
        {"upper-case keyword", "TANAKA\n\n", one_keyword("TANAKA"), {1, 2}},
        {"keyword inside a word", "abc\n\n", one_keyword("abc"), {6}},
        {"full-width letters match only full-width",
         "ｔａｎａｋａ\n\n",
         one_keyword("ｔａｎａｋａ"),
         {7}},
        {"sharp s finds SS", "ß\n\n", one_keyword("ß"), {4, 5}},
        {"SS finds sharp s", "SS\n\n", one_keyword("SS"), {4, 5}},
        {"a space inside belongs to the keyword", "a t\n\n", one_keyword("a t"), {1}},
        {"keyword trimmed", "  tanaka\u3000\n\n", one_keyword("tanaka"), {1, 2}},
        {"no match", "yamada\n\n", one_keyword("yamada"), {}},
        {"second keyword only spaces", "tanaka\n   \n", one_keyword("tanaka"), {1, 2}},
        {"input ends with the first keyword", "tanaka", one_keyword("tanaka"), {1, 2}},
        {"AND with y", "tanaka\ntaro\ny\n", two_keywords("tanaka", "taro"), {1}},
        {"AND with Y", "tanaka\ntaro\nY\n", two_keywords("tanaka", "taro"), {1}},
        {"AND with spaced y", "tanaka\ntaro\n y \n", two_keywords("tanaka", "taro"), {1}},
        {"OR with n", "tanaka\ntaro\nn\n", two_keywords("tanaka", "taro"), {1, 2, 3}},
        {"OR with N", "tanaka\ntaro\nN\n", two_keywords("tanaka", "taro"), {1, 2, 3}},
        {"OR with yes", "tanaka\ntaro\nyes\n", two_keywords("tanaka", "taro"), {1, 2, 3}},
        {"OR with empty answer", "tanaka\ntaro\n\n", two_keywords("tanaka", "taro"), {1, 2, 3}},
        {"OR at end of input", "tanaka\ntaro\n", two_keywords("tanaka", "taro"), {1, 2, 3}},
        {"empty first keyword", "\n", "", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"first keyword only spaces", "   \n", "", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"first keyword only ideographic space", "\u3000\n", "", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"first keyword not UTF-8", "\xff\n", "", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const keyword_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected =
            title_list(titles) + chosen("name") + first_keyword_prompt("name") + c.dialogue;
        for (const int id : c.shown) expected += paused(titles, people.at(id - 1));
        expected += END_MESSAGE;
        expect_orderly(run_csv(csv, "1\n" + c.answers), expected);
    }
}

struct shown_case {
    const char* what;
    std::string csv;
    fields titles;                // as the title list and the records show them
    std::vector<fields> records;  // each record as shown, one value per title
    std::string notice = "";      // on standard error
};

std::vector<shown_case> shown_cases() {
    std::vector<shown_case> cases = {
        {"plain records", "id,name\n1,a\n2,b\n", {"id", "name"}, {{"1", "a"}, {"2", "b"}}},
        {"header only", "id,name\n", {"id", "name"}, {}},
        // Were the data read from line 1, `second",x` would open a record of its own.
        {"header spanning two lines",
         "id,\"first\nsecond\",x\n7,tanaka,z\n",
         {"id", "first\n  second", "x"},
         {{"7", "tanaka", "z"}}},
        {"blank lines at the top, after the header and between records",
         "\nid,name\n\n1,a\n\n\n2,b\n",
         {"id", "name"},
         {{"1", "a"}, {"2", "b"}}},
        {"field spanning lines",
         "id,memo\n1,\"first\nsecond\"\n2,plain\n",
         {"id", "memo"},
         {{"1", "first\n    second"}, {"2", "plain"}}},
        {"empty line inside a field",
         "id,memo\n1,\"a\n\nb\"\n",
         {"id", "memo"},
         {{"1", "a\n    \n    b"}}},
        {"quoted fields",
         "id,memo,x\n1,\"x,y\",z\n2,\"He said \"\"hi\"\"\",b\n3,\"\",c\n",
         {"id", "memo", "x"},
         {{"1", "x,y", "z"}, {"2", "He said \"\"hi\"\"", "b"}, {"3", "", "c"}}},
        {"more fields than titles", "id,name\n1,a,extra,more\n", {"id", "name"}, {{"1", "a"}}},
        {"fewer fields than titles",
         "id,name,comment\n1\n2,b\n",
         {"id", "name", "comment"},
         {{"1", "", ""}, {"2", "b", ""}}},
        {"CR LF line ends",
         "id,name\r\n1,a\r\n2,\"x\r\ny\"\r\n",
         {"id", "name"},
         {{"1", "a"}, {"2", "x\n    y"}}},
        {"carriage returns not directly before a line feed stay",
         "id,name\n1,a\r\r\n2,b\r",
         {"id", "name"},
         {{"1", "a\r"}, {"2", "b\r"}}},
        {"last line without line feed", "id,name\n1,a", {"id", "name"}, {{"1", "a"}}},
        {"line of spaces is a record", "id,name\n   \n", {"id", "name"}, {{"   ", ""}}},
        {"byte-order mark stays in the first title",
         "\xEF\xBB\xBF\"id\",name\n1,a\n",
         {"\xEF\xBB\xBF\"id\"", "name"},
         {{"1", "a"}}},
        // The header pass used up every line, so the search pass skips only the first.
        {"header never completes",
         "\"id,name\n1,a\n2,b\n",
         {},
         {{}, {}},
         "rowpeek: 注意: ファイル x.csv の 1 行目から始まるヘッダー（3 行）は、"
         "ダブルクォートが閉じないままファイルが終わったため、列名がありません\n"},
        {"record still open at end of file",
         "id,name\n1,a\n2,\"open\n3,c\n",
         {"id", "name"},
         {{"1", "a"}},
         "rowpeek: 注意: ファイル x.csv の 3 行目から始まるレコード（2 行）は、"
         "ダブルクォートが閉じないままファイルが終わったため、表示していません\n"},
    };

    // More lines in one record than an 8-bit counter holds: the record must stay open.
    shown_case many_lines{"300 continuation lines", "id,memo\n1,\"start\n", {"id", "memo"}, {}};
    std::string memo = "start";
    for (int i = 0; i < 300; ++i) {
        many_lines.csv += "x\n";
        memo += "\n    x";
    }
    many_lines.csv += "end\"\n2,b\n";
    many_lines.records = {{"1", memo + "\n    end"}, {"2", "b"}};
    cases.push_back(many_lines);

    // Past 50 separators the rest of the text stays in the 51st field, in titles and data.
    shown_case wide{"more than 50 separators", "", {}, {fields{}}};
    for (int i = 0; i <= 51; ++i) wide.csv += (i == 0 ? "t" : ",t") + std::to_string(i);
    wide.csv += "\n";
    for (int i = 0; i <= 52; ++i) wide.csv += (i == 0 ? "f" : ",f") + std::to_string(i);
    wide.csv += "\n";
    for (int i = 0; i < 50; ++i) {
        const std::string number = std::to_string(i);
        wide.titles.push_back(std::string("t").append(number));
        wide.records[0].push_back(std::string("f").append(number));
    }
    wide.titles.push_back("t50,t51");
    wide.records[0].push_back("f50,f51,f52");
    cases.push_back(wide);
    return cases;
}

TEST(Search, EveryRecordShownAsAssembled) {
    for (const shown_case& c : shown_cases()) {
        SCOPED_TRACE(c.what);
        const run_result r = run_csv(c.csv, "\n");
        std::string expected = title_list(c.titles);
        for (const fields& values : c.records) expected += paused(c.titles, values);
        expected += END_MESSAGE;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.notice);
    }
}

// The notice of a header left open explains the empty title list, so it comes before it.
TEST(Search, HeaderLeftOpenIsNoticedBeforeTheTitleList) {
    scratch_dir dir;
    write_file(dir.path / "x.csv", "\"id,name\n1,Tanaka\n");
    run_options merged;
    merged.stderr_with_stdout = true;
    merged.stdout_path = (dir.path / "screen").string();
    const run_result r = run({ROWPEEK_BINARY, "x.csv"}, dir.path, "\n\n", merged);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        read_file(merged.stdout_path)
            .starts_with("rowpeek: 注意: ファイル x.csv の 1 行目から始まるヘッダー（2 行）"))
        << read_file(merged.stdout_path);
    EXPECT_TRUE(
        read_file(merged.stdout_path)
            .ends_with("列名がありません\n" + title_list({}) + paused({}, {}) + END_MESSAGE));
}

TEST(Search, PagerAnswersGoOnShowTheRestOrCancel) {
    const std::string csv = "id,name\n1,a\n2,b\n3,c\n";
    const fields titles = {"id", "name"};
    const std::string p1 = paused(titles, {"1", "a"});
    const std::string p2 = paused(titles, {"2", "b"});
    const std::string p3 = paused(titles, {"3", "c"});
    const std::string r2 = record(titles, {"2", "b"});
    const std::string r3 = record(titles, {"3", "c"});
    struct pager_case {
        const char* what;
        std::string answers;  // after the empty column answer
        std::string shown;
    };
    const pager_case cases[] = {
        {"r shows the rest without pauses", "r\n", p1 + r2 + r3 + END_MESSAGE},
        {"r at the second pause", "x\nr\n", p1 + p2 + r3 + END_MESSAGE},
        {"nothing is read after r", "r\nc\n", p1 + r2 + r3 + END_MESSAGE},
        {"c cancels", "c\n", p1},
        {"c with spaces around cancels", " c \n", p1},
        {"c at the second pause", "\nc\n", p1 + p2},
        {"C, cc and R go on", "C\ncc\nR\n", p1 + p2 + p3 + END_MESSAGE},
        {"end of input goes on", "", p1 + p2 + p3 + END_MESSAGE},
    };
    for (const pager_case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_orderly(run_csv(csv, "\n" + c.answers), title_list(titles) + c.shown);
    }
}

TEST(Search, ClosedStandardInputAnswersEmpty) {
    scratch_dir work;
    write_file(work.path / "x.csv", "id,name\n1,a\n2,b\n");
    run_options no_stdin;
    no_stdin.stdin_closed = true;
    const fields titles = {"id", "name"};
    expect_orderly(
        run({"rowpeek", "x.csv"}, work.path, "", no_stdin),
        title_list(titles) + paused(titles, {"1", "a"}) + paused(titles, {"2", "b"}) + END_MESSAGE);
}

// ---------------------------------------------------------------------------------------------
// Failures that end the run

TEST(Failures, LineNotUtf8StopsTheSearchAfterWhatWasShown) {
    const std::string csv = "id,name\n1,a\n2,b\n3,c\n4,d\n5,e\n6,\xff\n7,g\n";
    const run_result r = run_csv(csv, "\n");
    const fields titles = {"id", "name"};
    std::string expected = title_list(titles);
    for (const fields& values :
         std::vector<fields>{{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}) {
        expected += paused(titles, values);
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 2);
    // The header pass read the line too: a notice before the dialogue, then the report.
    const auto [notice, report] = split_after_lines(r.err, 2);
    expect_one_report_line(notice, 2);
    expect_one_report_line(report, 2);
    EXPECT_TRUE(notice.starts_with("rowpeek: 注意: ファイル x.csv の 7 行目")) << r.err;
    EXPECT_TRUE(report.starts_with("rowpeek: ファイル x.csv の 7 行目")) << r.err;  // from 1
    EXPECT_EQ(conversion_command_of(report).rfind("iconv ", 0), 0u) << r.err;
}

// English column names, as spreadsheet programs write them, over a body in another encoding:
// the header pass has read the first lines of the body anyway, so the user learns of it before
// choosing a column and typing keywords. The notice comes before the title list and ends with
// the command of the report; standard output and the status are those of a run without it.
TEST(Failures, LineNotUtf8AfterTheHeaderIsNoticedBeforeTheFirstPrompt) {
    // An ASCII record, then 2,田中太郎,ﾀﾅｶ ﾀﾛｳ in CP932.
    const std::string csv =
        "id,name,reading\n1,Suzuki Hanako,suzuki\n2,\x93"
        "c\x92\x86\x91\xBE\x98Y,\xC0\xC5\xB6 \xC0\xDB\xB3\n3,Sato,sato\n";
    // A column, two keywords joined by OR, and on at the pause.
    const std::string answers = "1\nSuzuki\nTanaka\nn\n\n";
    scratch_dir work;
    write_file(work.path / "x.csv", csv);

    const run_result apart = run({"rowpeek", "x.csv"}, work.path, answers);
    const fields titles = {"id", "name", "reading"};
    EXPECT_EQ(apart.out, title_list(titles) + chosen("name") + first_keyword_prompt("name") +
                             second_keyword_prompt("name") + keyword_echo("Suzuki", "Tanaka") +
                             AND_PROMPT + "\n" + paused(titles, {"1", "Suzuki Hanako", "suzuki"}));
    EXPECT_EQ(apart.status, 2);
    const auto [notice, report] = split_after_lines(apart.err, 2);
    expect_one_report_line(notice, 2);
    expect_one_report_line(report, 2);
    EXPECT_TRUE(notice.starts_with(
        "rowpeek: 注意: ファイル x.csv の 3 行目は UTF-8 として正しくありません。"))
        << notice;
    EXPECT_NE(notice.find("CP932"), std::string::npos) << notice;
    EXPECT_EQ(conversion_command_of(notice), "iconv -f CP932 -t UTF-8 x.csv > x.utf8.csv");
    EXPECT_EQ(conversion_command_of(report), conversion_command_of(notice));

    scratch_dir screen;
    run_options together;
    together.stderr_with_stdout = true;
    together.stdout_path = (screen.path / "screen").string();
    const run_result merged = run({"rowpeek", "x.csv"}, work.path, answers, together);
    EXPECT_EQ(merged.status, 2);
    EXPECT_EQ(read_file(together.stdout_path), notice + apart.out + report);
}

// A last line that stops in the middle of a character says nothing about the file's encoding:
// the file was cut there, or is still being written. The report says so, and suggests no
// conversion, which would garble a file that is UTF-8 after all.
TEST(Failures, LastLineCutInsideACharacterIsNotCalledAnotherEncoding) {
    const fields titles = {"id", "name"};
    for (const std::string_view cut : {"\xE7\x94", "\xF0\x9F", "\xC3"}) {
        SCOPED_TRACE(rowpeek::testing::visible(cut));
        const run_result r = run_csv("id,name\n1,a\n2,田" + std::string(cut), "\n\n\n");
        EXPECT_EQ(r.out, title_list(titles) + paused(titles, {"1", "a"}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "rowpeek: ファイル x.csv の 3 行目（最後の行）は文字の途中で終わっています。"
                  "ファイルが途中で切れているか、まだ書き込まれている途中です\n");
    }
}

TEST(Failures, ReportOnStandardErrorAndNonZeroStatus) {
    struct failure_case {
        const char* what;
        void (*make)(const fs::path& dir);
        int status;
        const char* says;  // what the report says
    };
    const failure_case cases[] = {
        {"directory", [](const fs::path& dir) { fs::create_directory(dir / "x.csv"); }, 1,
         "x.csv はディレクトリのため"},
        // Opening a FIFO without a writer would wait; it has to be refused at once.
        {"FIFO", [](const fs::path& dir) { ::mkfifo((dir / "x.csv").c_str(), 0600); }, 1,
         "x.csv は通常のファイルではない"},
        {"header line not UTF-8",
         [](const fs::path& dir) { write_file(dir / "x.csv", "id,n\xff\n1,a\n"); }, 2,
         "x.csv の 1 行目"},
        {"second line of a two-line header not UTF-8",
         [](const fs::path& dir) { write_file(dir / "x.csv", "id,\"na\nme\xff\",c\n1,a,b\n"); }, 2,
         "x.csv の 2 行目"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir work;
        c.make(work.path);
        const run_result r = run({"rowpeek", "x.csv"}, work.path, "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, c.status);
        expect_one_report_line(r.err, c.status == 2 ? 2 : 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Files as spreadsheet programs and older systems write them. Each report names the encoding,
// and its last line, pasted into sh in the file's folder, converts the file into one that
// gives the same records as the file written in UTF-8 in the first place; where the header
// pass read the line, a notice before the dialogue gives the same command. Where the encoding
// cannot be told, the command pasted as printed is refused whole and makes no file; with the
// name filled in it converts. Hex escapes are split from a following letter or digit, so that
// each ends where it should.
TEST(Failures, ConversionCommandWorksWhenPasted) {
    struct encoding_case {
        const char* what;
        const char* name;           // the path as given, in the file's folder
        std::string_view bytes;     // the file
        std::string_view utf8;      // the same file in UTF-8
        const char* says;           // how the report names the encoding
        const char* encoding;       // for the placeholder when it cannot be told, or nullptr
        bool converted_name_taken;  // a file of the first name offered exists already
        bool noticed;               // the line is after the header: a notice comes first
    };
    const encoding_case cases[] = {
        {"CP932 with \\, ~ and \xE2\x91\xA0", "顧客 'リスト' $1.csv",
         "id,path,mark\n1,C:\\Users\\\x83"
         "f\x81[\x83^~1,\x87@\n2,\x95\\\x8E\xA6,\xB6\xC5\n",
         "id,path,mark\n1,C:\\Users\\データ~1,①\n2,表示,ｶﾅ\n", "CP932", nullptr, true, true},
        {"EUC-JP", "-euc.csv",
         "id,name\n1,\xC5\xEC\xB5\xFE\xC5\xD4,\x8E\xB6\x8E\xC5\n2,\xA5\xC6\xA5\xB9\xA5\xC8,"
         "\xA1\xBC\n",
         "id,name\n1,東京都,ｶﾅ\n2,テスト,ー\n", "EUC-JP", nullptr, false, true},
        {"UTF-16 LE", "le.csv",
         std::string_view("\xFF\xFEi\x00"
                          "d\x00,\x00\x0DTMR\n\x00"
                          "1\x00,\x00qg\xACN\n\x00",
                          24),
         "id,名前\n1,東京\n", "リトルエンディアン", nullptr, false, false},
        {"UTF-16 BE", "be.csv",
         std::string_view("\xFE\xFF\x00i\x00"
                          "d\x00,T\x0DRM\x00\n\x00"
                          "1\x00,gqN\xAC\x00\n",
                          24),
         "id,名前\n1,東京\n", "ビッグエンディアン", nullptr, false, false},
        {"Latin-1", "latin 1.csv",
         "id,name\n1,Caf\xE9 \xAE\n2,Stra\xDF"
         "e\n",
         "id,name\n1,Café ®\n2,Straße\n", "Latin-1", nullptr, false, true},
        {"CP1252", "cp1252.csv",
         "id,note\n1,It\x92s \x93"
         "fine\x94 \x96 ok\n",
         "id,note\n1,It’s “fine” – ok\n", "CP1252", nullptr, false, true},
        {"a lone katakana byte, then CP932 kanji", "mixed.csv",
         "id,name\n1,\xB1\n2,\x8A\xBF\x8E\x9A\x82\xC6\x82\xA9\x82\xC8\n",
         "id,name\n1,ｱ\n2,漢字とかな\n", "CP932", nullptr, false, true},
        {"cannot be told (GB18030)", "gb.csv",
         "id,name\n1,Stra\x81"
         "0\x89"
         "8e\n",
         "id,name\n1,Straße\n", "判定できません", "GB18030", false, true},
        // Chinese and Russian fit the Japanese byte grammars; named so, they would be
        // converted into wrong kanji without an error.
        {"Chinese in GB18030", "zh.csv",
         "id,name,address\n1,\xD5\xC5\xCE\xB0,\xB1\xB1\xBE\xA9\xCA\xD0\xB3\xAF\xD1\xF4\xC7\xF8\n",
         "id,name,address\n1,张伟,北京市朝阳区\n", "判定できません", "GB18030", false, true},
        {"Russian in KOI8-R", "ru.csv",
         "id,name,city\n1,\xE9\xD7\xC1\xCE\xCF\xD7 \xE9\xD7\xC1\xCE,\xED\xCF\xD3\xCB\xD7\xC1\n",
         "id,name,city\n1,Иванов Иван,Москва\n", "判定できません", "KOI8-R", true, true},
    };
    constexpr std::string_view placeholder = "(元の文字コード)";
    // Every record at once: no column, then r at the first pause.
    const std::string answers = "\nr\n";
    for (const encoding_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir expected_dir;
        write_file(expected_dir.path / "x.csv", c.utf8);
        const run_result expected = run({"rowpeek", "x.csv"}, expected_dir.path, answers);
        ASSERT_EQ(expected.status, 0) << expected.err;

        scratch_dir work;
        write_file(work.path / c.name, c.bytes);
        std::string taken = c.name;
        taken.replace(taken.size() - 4, 4, ".utf8.csv");
        if (c.converted_name_taken) write_file(work.path / taken, "keep me\n");
        const auto before = std::distance(fs::directory_iterator(work.path), {});

        const run_result r = run({"rowpeek", c.name}, work.path, answers);
        EXPECT_EQ(r.status, 2);
        const auto [notice, report] = split_after_lines(r.err, c.noticed ? 2 : 0);
        if (c.noticed) {
            expect_one_report_line(notice, 2);
            EXPECT_EQ(conversion_command_of(notice), conversion_command_of(report));
        }
        expect_one_report_line(report, 2);
        EXPECT_NE(report.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::distance(fs::directory_iterator(work.path), {}), before);

        std::string command = conversion_command_of(report);
        ASSERT_EQ(command.rfind("iconv ", 0), 0u) << r.err;
        EXPECT_EQ(command.find("SHIFT_JIS"), std::string::npos) << command;
        if (c.encoding != nullptr) {
            // Pasted as printed, alone or with the report around it, the command is refused
            // before anything runs: no file, not even an empty one.
            for (const std::string& pasted : {command, r.err}) {
                EXPECT_NE(run_shell(pasted, work.path, true), 0) << pasted;
                EXPECT_EQ(std::distance(fs::directory_iterator(work.path), {}), before) << pasted;
            }
            const std::size_t at = command.find(placeholder);
            ASSERT_NE(at, std::string::npos) << command;
            command.replace(at, placeholder.size(), c.encoding);
        }
        ASSERT_EQ(run_shell(command, work.path), 0) << command;
        if (c.converted_name_taken) {
            EXPECT_EQ(read_file(work.path / taken), "keep me\n");
        }

        // The one file the command made is the converted copy; rowpeek accepts its name.
        std::vector<std::string> made;
        for (const fs::directory_entry& e : fs::directory_iterator(work.path)) {
            const std::string name = e.path().filename().string();
            if (name != c.name && !(c.converted_name_taken && name == taken)) {
                made.push_back(name);
            }
        }
        ASSERT_EQ(made.size(), 1u) << command;
        EXPECT_NE(made[0].find(".csv"), std::string::npos) << made[0];
        EXPECT_EQ(read_file(work.path / made[0]), c.utf8) << made[0];
        const run_result converted = run({"rowpeek", made[0]}, work.path, answers);
        EXPECT_EQ(converted.status, 0) << converted.err;
        EXPECT_EQ(converted.out, expected.out);
    }
}

TEST(Failures, UnwritableStandardOutput) {
    scratch_dir work;
    write_file(work.path / "x.csv", "id,name\n1,a\n");
    for (const char* argument : {"-h", "x.csv"}) {
        SCOPED_TRACE(argument);
        const run_result r =
            run({"rowpeek", argument}, work.path, "\n", {.stdout_path = "/dev/full"});
        EXPECT_EQ(r.status, 3);
        expect_one_report_line(r.err);
    }
}

// ---------------------------------------------------------------------------------------------
// The bundled example

TEST(Examples, ShortSessionReachesTheEnd) {
    std::vector<fs::path> examples;
    if (fs::is_directory(ROWPEEK_EXAMPLES)) {
        for (const fs::directory_entry& e : fs::directory_iterator(ROWPEEK_EXAMPLES)) {
            if (e.path().extension() == ".csv") examples.push_back(e.path());
        }
    }
    if (examples.empty()) GTEST_SKIP() << "no example CSV file";
    for (const fs::path& example : examples) {
        SCOPED_TRACE(example.filename().string());
        scratch_dir work;
        // Column 0, keyword 1, no second keyword, then everything at once.
        const run_result r = run({"rowpeek", example.string()}, work.path, "0\n1\n\nr\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(TITLE_LIST_HEADING, 0), 0u) << r.out;
        EXPECT_TRUE(r.out.ends_with(END_MESSAGE)) << r.out;
    }
}

}  // namespace
