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
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

terminal_session start_on_terminal(const fs::path& dir, const std::string& file) {
    std::vector<std::string> args = {"rowpeek", file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string work_dir = dir.string();
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;

    terminal_session t;
    t.pid = ::forkpty(&t.master, nullptr, nullptr, &size);
    if (t.pid < 0) throw std::runtime_error("forkpty failed");
    if (t.pid == 0) {
        if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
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

}  // namespace
