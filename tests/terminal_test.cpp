// The program on a real (pseudo-)terminal, answered key by key as a person would: each prompt
// must be on the screen before the program waits, the pager must wait after every record,
// and control sequences hidden in the file must reach the terminal in a visible, inert form.
//
// The terminal is left as a terminal emulator leaves it: it echoes what is typed, turns the
// Enter key's CR into LF for the program, and each LF the program writes into CR LF. The
// tests read the screen with CR LF taken back to LF.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_mount.h"
#include "screen_texts.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Longer than any prompt can take to appear; reaching it means the program hangs.
constexpr auto HANG_GUARD = 20s;

using namespace rowpeek::texts;
const std::string& RULE = RECORD_RULE;

struct terminal_session {
    pid_t pid = -1;
    int master = -1;
    std::string raw;  // every byte the terminal received, as it received it
    bool closed = false;
    int wait_status = 0;
    // Where the screen stood when the last answer was typed: what follows answers it.
    std::size_t typed_at = 0;
};

// What a person sees: the bytes with the terminal's CR LF back to LF.
std::string screen(const terminal_session& t) {
    std::string s;
    s.reserve(t.raw.size());
    for (std::size_t i = 0; i < t.raw.size(); ++i) {
        if (t.raw[i] == '\r' && i + 1 < t.raw.size() && t.raw[i + 1] == '\n') continue;
        s += t.raw[i];
    }
    return s;
}

// What a person sees when the progress line was drawn and erased too: each "\r\033[K" takes
// the screen line back to its start and clears it. The program writes no other CR of its own.
std::string rendered(const terminal_session& t) {
    constexpr std::string_view ERASE_LINE = "\r\033[K";
    std::string s;
    const std::string_view raw = t.raw;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw.substr(i).starts_with(ERASE_LINE)) {
            const std::size_t line_start = s.rfind('\n');
            s.resize(line_start == std::string::npos ? 0 : line_start + 1);
            i += ERASE_LINE.size() - 1;
        } else if (!raw.substr(i).starts_with("\r\n")) {
            s += raw[i];
        }
    }
    return s;
}

// Starts the program on a new terminal; with `error_file`, its standard error goes there.
terminal_session start_on_terminal(const fs::path& dir, const std::string& file,
                                   const fs::path& error_file = {}) {
    std::vector<std::string> args = {"rowpeek", file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string work_dir = dir.string();
    const std::string error_path = error_file.string();
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;

    terminal_session t;
    t.pid = ::forkpty(&t.master, nullptr, nullptr, &size);
    if (t.pid < 0) throw std::runtime_error("forkpty failed");
    if (t.pid == 0) {
        if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
        if (!error_path.empty()) {
            const int error = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (error < 0 || ::dup2(error, STDERR_FILENO) < 0) ::_exit(126);
            ::close(error);
        }
        ::execv(ROWPEEK_BINARY, argv.data());
        ::_exit(127);
    }
    ::fcntl(t.master, F_SETFD, FD_CLOEXEC);
    return t;
}

// Reads what the terminal has for us, waiting at most `limit`. Once the program has closed
// its side, reading the master fails with EIO: the session has ended.
void read_terminal(terminal_session& t, std::chrono::milliseconds limit) {
    if (t.closed) return;
    pollfd fd = {t.master, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(t.master, chunk, sizeof chunk);
    if (n > 0) {
        t.raw.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        t.closed = true;
    }
}

// Reads until the screen holds `text` at or after `from`.
bool wait_for(terminal_session& t, std::string_view text, std::size_t from = 0) {
    const auto deadline = clock_type::now() + HANG_GUARD;
    while (screen(t).find(text, from) == std::string::npos) {
        if (t.closed || clock_type::now() >= deadline) return false;
        read_terminal(t, 100ms);
    }
    return true;
}

// True once the program sits in read(2) on its standard input, that is, waits for a key.
bool waits_for_keyboard(const terminal_session& t) {
    const std::string path = "/proc/" + std::to_string(t.pid) + "/syscall";
    const auto deadline = clock_type::now() + HANG_GUARD;
    while (clock_type::now() < deadline) {
        std::ifstream file(path);
        std::string state;
        std::getline(file, state);
        if (state.starts_with("0 0x0 ")) return true;  // read(0, ...)
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The prompt must be on the screen, the program must wait for the answer, and nothing may
// follow the prompt while it waits.
void expect_prompt_and_wait(terminal_session& t, std::string_view prompt, std::size_t from) {
    ASSERT_TRUE(wait_for(t, prompt, from)) << screen(t);
    ASSERT_TRUE(waits_for_keyboard(t)) << screen(t);
    read_terminal(t, 200ms);  // anything still on its way would show up here
    EXPECT_TRUE(screen(t).ends_with(prompt)) << screen(t);
}

// Types `answer` one key at a time, then Enter, and waits for the echo.
void type_answer(terminal_session& t, std::string_view answer) {
    t.typed_at = screen(t).size();
    for (const char key : answer) ASSERT_EQ(::write(t.master, &key, 1), 1);
    ASSERT_EQ(::write(t.master, "\r", 1), 1);
    ASSERT_TRUE(wait_for(t, std::string(answer) + "\n", t.typed_at)) << screen(t);
}

void answer_prompt(terminal_session& t, std::string_view prompt, std::string_view answer) {
    expect_prompt_and_wait(t, prompt, t.typed_at);
    type_answer(t, answer);
}

// Reads to the end of the session and collects the program's exit status.
int finish(terminal_session& t) {
    const auto deadline = clock_type::now() + HANG_GUARD;
    while (!t.closed && clock_type::now() < deadline) read_terminal(t, 100ms);
    pid_t done = 0;
    while ((done = ::waitpid(t.pid, &t.wait_status, WNOHANG)) == 0 &&
           clock_type::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (done == 0) {
        ::kill(t.pid, SIGKILL);
        ::waitpid(t.pid, &t.wait_status, 0);
        ADD_FAILURE() << "the program did not end: " << screen(t);
    }
    ::close(t.master);
    return WIFEXITED(t.wait_status) ? WEXITSTATUS(t.wait_status) : -1;
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

class Terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rowpeek-terminal-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void write_csv(std::string_view bytes) {
        std::ofstream file(dir / "x.csv", std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::path dir;
};

const std::string PEOPLE = "id,name\n1,tanaka\n2,tanabe\n3,tamura\n4,suzuki\n";

TEST_F(Terminal, EveryPromptWaitsAndThePagerPausesUntilR) {
    write_csv(PEOPLE);
    terminal_session t = start_on_terminal(dir, "x.csv");
    answer_prompt(t, COLUMN_PROMPT_END, "1");
    EXPECT_TRUE(wait_for(t, "\n選択したのは 「name」 です。\n")) << screen(t);
    answer_prompt(t, KEYWORD1_PROMPT_END, "TA");
    answer_prompt(t, KEYWORD2_PROMPT_END, "");

    // The first match, then a pause: the second is not shown before the answer.
    expect_prompt_and_wait(t, PAGER_PROMPT_END, t.typed_at);
    std::string shown = screen(t).substr(t.typed_at);
    EXPECT_NE(shown.find("\n0 id : 1\n1 name : tanaka\n" + RULE), std::string::npos) << shown;
    EXPECT_EQ(shown.find("tanabe"), std::string::npos) << shown;
    type_answer(t, "");

    expect_prompt_and_wait(t, PAGER_PROMPT_END, t.typed_at);
    shown = screen(t).substr(t.typed_at);
    EXPECT_NE(shown.find("\n0 id : 2\n1 name : tanabe\n" + RULE), std::string::npos) << shown;
    EXPECT_EQ(shown.find("tamura"), std::string::npos) << shown;
    type_answer(t, "r");

    // After r the rest follows without a pause, and the run ends by itself.
    EXPECT_EQ(finish(t), 0);
    const std::string all = screen(t);
    EXPECT_TRUE(
        all.ends_with(PAGER_PROMPT_END + "r\n\n\n0 id : 3\n1 name : tamura\n" + RULE + END_MESSAGE))
        << all;
    EXPECT_EQ(count(all, PAGER_PROMPT_END), 2u);
    EXPECT_EQ(all.find("suzuki", all.find(KEYWORD2_PROMPT_END)), std::string::npos);
}

TEST_F(Terminal, CAtThePagerEndsTheRunAtOnce) {
    write_csv(PEOPLE);
    terminal_session t = start_on_terminal(dir, "x.csv");
    answer_prompt(t, COLUMN_PROMPT_END, "");
    expect_prompt_and_wait(t, PAGER_PROMPT_END, t.typed_at);
    type_answer(t, "c");
    EXPECT_EQ(finish(t), 0);
    const std::string all = screen(t);
    EXPECT_TRUE(all.ends_with(PAGER_PROMPT_END + "c\n\n")) << all;
    EXPECT_EQ(all.find("tanabe"), std::string::npos);
    EXPECT_EQ(all.find(END_MESSAGE), std::string::npos);
}

TEST_F(Terminal, ControlSequencesFromTheFileReachTheTerminalInert) {
    using namespace std::string_literals;
    // A title that would set the window title, a field that would write to the clipboard
    // (OSC 52), a C1 control sequence introducer, DEL, a CR that would overwrite the line,
    // and a NUL. TAB stays a TAB.
    write_csv(
        "id,name\x1b]0;pwned\x07,note\n"
        "1,\x1b]52;c;ZXZpbA==\x07,\xc2\x9b"
        "31m\x7f"
        "a\rb\tc\0d\n"s);
    const std::string title = "name^[]0;pwned^G";
    terminal_session t = start_on_terminal(dir, "x.csv");
    answer_prompt(t, COLUMN_PROMPT_END, "1");
    answer_prompt(t, KEYWORD1_PROMPT_END, "zxzpba");
    answer_prompt(t, KEYWORD2_PROMPT_END, "");
    answer_prompt(t, PAGER_PROMPT_END, "");
    EXPECT_EQ(finish(t), 0);

    const std::string all = screen(t);
    EXPECT_NE(all.find("\n  1   " + title + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\n選択したのは 「" + title + "」 です。\n"), std::string::npos) << all;
    EXPECT_NE(all.find("「" + title + "」 の１個目"), std::string::npos) << all;
    EXPECT_NE(all.find("「" + title + "」 の2個目"), std::string::npos) << all;
    EXPECT_NE(all.find("\n1 " + title + " : ^[]52;c;ZXZpbA==^G\n2 note : M-^[31m^?a^Mb\tc^@d\n"),
              std::string::npos)
        << all;
    // Nothing that steers a terminal arrived: no ESC, BEL, C1, DEL or NUL, and no CR but the
    // terminal's own before each LF.
    for (const std::string_view control : {"\x1b"s, "\x07"s, "\xc2\x9b"s, "\x7f"s, "\0"s}) {
        EXPECT_EQ(t.raw.find(control), std::string::npos) << t.raw;
    }
    EXPECT_EQ(count(t.raw, "\r"), count(t.raw, "\r\n")) << t.raw;
}

// ---------------------------------------------------------------------------------------------
// On a slow disk

// The file is served by the test file system, which holds back each read, as a slow disk or a
// distant network file system does.
class SlowDisk : public Terminal {
  protected:
    void SetUp() override {
        const std::string unavailable = rowpeek::testing::faulty_fs_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        Terminal::SetUp();
        served.point = dir / "mnt";
        fs::create_directory(served.point);
    }
    void TearDown() override {
        if (!rowpeek::testing::unmount_faulty(served)) {
            ADD_FAILURE() << "the file system server did not end when unmounted";
        }
        if (!dir.empty()) Terminal::TearDown();
    }
    // False when FUSE cannot mount here; the test is then skipped with the server's words.
    bool mount(std::string_view contents, const std::vector<std::string>& options) {
        const std::string failure = rowpeek::testing::mount_faulty(served, dir, contents, options);
        if (failure.empty()) return true;
        [&] { GTEST_SKIP() << "the file system could not be mounted: " << failure; }();
        return false;
    }
    rowpeek::testing::faulty_mount served;
};

// The whole dialogue of a search for "needle", which the first record and the last hold; the
// records between them take seconds to read on the slow disk, and nothing is shown meanwhile.
void search_for_needle(terminal_session& t) {
    answer_prompt(t, COLUMN_PROMPT_END, "1");
    answer_prompt(t, KEYWORD1_PROMPT_END, "needle");
    answer_prompt(t, KEYWORD2_PROMPT_END, "");
    answer_prompt(t, PAGER_PROMPT_END, "");
    answer_prompt(t, PAGER_PROMPT_END, "");
}

const std::string ERASE_LINE = "\r\033[K";
const std::string PROGRESS_LABEL = "検索中… ";

// The progress lines drawn on the terminal, in order; each must have been erased before
// anything else came, so that nothing but the next erase follows it.
std::vector<std::string> progress_lines(const terminal_session& t) {
    std::vector<std::string> lines;
    std::size_t at = t.raw.find(ERASE_LINE + PROGRESS_LABEL);
    while (at != std::string::npos) {
        at += ERASE_LINE.size();
        const std::size_t next_erase = t.raw.find(ERASE_LINE, at);
        EXPECT_NE(next_erase, std::string::npos) << "the last progress line stayed";
        lines.push_back(t.raw.substr(at, next_erase - at));
        at = t.raw.find(ERASE_LINE + PROGRESS_LABEL, at);
    }
    return lines;
}

TEST_F(SlowDisk, QuietSearchShowsHowFarItHasReadThenLeavesTheScreenAsItWas) {
    // 3 MB: a dozen reads of 256 KiB, each held back by 150 ms or more, and nothing to show
    // between the first record and the last.
    std::string contents = "id,text\n";
    for (int i = 0; i < 30'000; ++i) {
        std::string id = std::to_string(i);
        const bool match = i == 0 || i == 29'999;
        contents += std::string(5 - id.size(), '0') + id + "," + (match ? "needle" : "") +
                    std::string(match ? 87 : 93, 'x') + "\n";
    }
    write_csv(contents);
    terminal_session fast = start_on_terminal(dir, "x.csv");
    search_for_needle(fast);
    ASSERT_EQ(finish(fast), 0);
    ASSERT_EQ(count(rendered(fast), RULE), 2u) << rendered(fast);

    struct slow_case {
        const char* what;
        std::vector<std::string> options;
        bool error_to_file;
        std::string line_pattern;  // of each progress line drawn
    };
    const std::string amount = "\\d+\\.\\d (kB|MB)";
    const slow_case cases[] = {
        {"size reported", {}, false, PROGRESS_LABEL + amount + " / 3\\.0 MB（\\d+%）"},
        {"no size reported", {"--reported-size", "0"}, false, PROGRESS_LABEL + amount},
        {"standard error into a file", {}, true, ""},
    };
    for (const slow_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--read-delay-ms", "150"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        if (!mount(contents, options)) return;
        const fs::path error_file = c.error_to_file ? dir / "error.txt" : fs::path();
        terminal_session slow = start_on_terminal(served.point, "x.csv", error_file);
        search_for_needle(slow);
        EXPECT_EQ(finish(slow), 0);

        // The whole screen, too long to print: where it differs, the progress line left a trace.
        EXPECT_TRUE(rendered(slow) == rendered(fast))
            << rowpeek::testing::visible(slow.raw.substr(slow.raw.find(KEYWORD2_PROMPT_END)));
        const std::vector<std::string> lines = progress_lines(slow);
        if (c.error_to_file) {
            EXPECT_EQ(slow.raw.find("\033"), std::string::npos) << slow.raw;
            EXPECT_EQ(rowpeek::testing::read_file(error_file), "");
            continue;
        }
        ASSERT_FALSE(lines.empty()) << slow.raw;
        const std::regex pattern(c.line_pattern);
        for (const std::string& line : lines) {
            EXPECT_TRUE(std::regex_match(line, pattern)) << line;
        }
    }
}

}  // namespace
