// Hostile files and streams: the built program run on paths that are no regular file, on files
// that change under it, on huge or strange contents, and with standard streams closed, full or
// cut off. Each must end with a clear outcome (the normal result, or a report on standard
// error and a non-zero status), never a crash and never a hang.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_mount.h"
#include "screen_texts.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rowpeek::testing::read_file;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Harness: the program as a child process whose standard streams are pipes we drive, so a
// test can wait for a prompt, change the file, and only then answer.

// A child still running after this long is taken to hang: it is killed and the test fails.
// Runs on hundreds of megabytes get more, since the sanitizer build is slow on them.
constexpr auto HANG_GUARD = 20s;

// Where one of the child's standard streams goes: a pipe of ours, nowhere, /dev/full; for
// input also a pipe set non-blocking, a directory (which every read fails on), or mnt/x.csv
// (served by the test's file system); for output
// also the file out.txt in the working directory, or the end of x.csv itself.
enum class stream {
    pipe,
    closed,
    dev_full,
    nonblocking_pipe,
    directory,
    mounted_file,
    out_file,
    onto_csv
};

// Another user to run the program as, and the copy of the program that user may start.
struct other_user {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string program;
};

// Limits on the child: its resources, and the user it runs as (none: as we run).
struct child_limits {
    rlim_t address_space = RLIM_INFINITY;
    rlim_t file_size = RLIM_INFINITY;
    std::optional<other_user> user = std::nullopt;
};

// Drops every group and becomes `user`, for good; false where this process may not.
bool become(const other_user& user) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

struct child_process {
    pid_t pid = -1;
    int in = -1;  // our ends of its pipes, -1 once closed or when the stream is no pipe
    int out = -1;
    int err = -1;
    std::string to_send;  // typed, not yet written
    std::string out_text;
    std::string err_text;
    int wait_status = 0;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Our own standard streams must be open, or a pipe end could land on fd 0, 1 or 2 and be
// taken over by the child's redirections.
void keep_own_standard_streams_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
    }
}

void set_up_stream(stream kind, int fd, const int (&pipe_ends)[2], bool child_reads) {
    switch (kind) {
        case stream::pipe:
            if (::dup2(pipe_ends[child_reads ? 0 : 1], fd) < 0) ::_exit(126);
            break;
        case stream::nonblocking_pipe:
            if (::dup2(pipe_ends[0], fd) < 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) ::_exit(126);
            break;
        case stream::directory:
        case stream::mounted_file: {
            const int opened = kind == stream::directory ? ::open(".", O_RDONLY | O_DIRECTORY)
                                                         : ::open("mnt/x.csv", O_RDONLY);
            if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
            ::close(opened);
            break;
        }
        case stream::out_file:
        case stream::onto_csv: {
            const int opened = kind == stream::out_file
                                   ? ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                   : ::open("x.csv", O_WRONLY | O_APPEND);
            if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
            ::close(opened);
            break;
        }
        case stream::closed:
            ::close(fd);
            break;
        case stream::dev_full: {
            const int full = ::open("/dev/full", O_WRONLY);
            if (full < 0 || ::dup2(full, fd) < 0) ::_exit(126);
            ::close(full);
            break;
        }
    }
}

child_process start(const std::vector<std::string>& arguments, const fs::path& dir,
                    stream in = stream::pipe, stream out = stream::pipe, stream err = stream::pipe,
                    child_limits limits = {}) {
    keep_own_standard_streams_open();
    // A child that has gone away must not kill the test when we write its input.
    std::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), "rowpeek");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string work_dir = dir.string();
    const std::string program = limits.user ? limits.user->program : ROWPEEK_BINARY;

    child_process child;
    child.pid = ::fork();
    if (child.pid < 0) throw std::runtime_error("fork failed");
    if (child.pid == 0) {
        if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
        set_up_stream(in, STDIN_FILENO, in_pipe, true);
        set_up_stream(out, STDOUT_FILENO, out_pipe, false);
        set_up_stream(err, STDERR_FILENO, err_pipe, false);
        // An ignored signal stays ignored across exec; the program must ignore SIGPIPE itself.
        std::signal(SIGPIPE, SIG_DFL);
        // No core file from the child, should it abort after all: the status tells.
        const rlimit no_core{0, 0};
        const rlimit memory{limits.address_space, limits.address_space};
        const rlimit file_size{limits.file_size, limits.file_size};
        if (::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
            (limits.address_space != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &memory) != 0) ||
            (limits.file_size != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0)) {
            ::_exit(126);
        }
        // Opened, like the working directory, before the user changes: the folders above
        // them need not be searchable by that user.
        const int executable = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        if (executable < 0 || (limits.user && !become(*limits.user))) ::_exit(126);
        ::fexecve(executable, argv.data(), environ);
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    child.in = in_pipe[1];
    child.out = out_pipe[0];
    child.err = err_pipe[0];
    if (in != stream::pipe && in != stream::nonblocking_pipe) close_fd(child.in);
    if (out != stream::pipe) close_fd(child.out);
    if (err != stream::pipe) close_fd(child.err);
    return child;
}

void type(child_process& child, std::string_view text) {
    child.to_send += text;
}

void read_some(int& fd, std::string& into) {
    char chunk[1 << 16];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
    }
}

// Writes what was typed and reads what the child prints, for one wait of at most `limit`.
// False when nothing is left to wait for.
bool pump(child_process& child, std::chrono::milliseconds limit) {
    pollfd fds[3];
    nfds_t n = 0;
    if (child.in >= 0 && !child.to_send.empty()) fds[n++] = {child.in, POLLOUT, 0};
    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, n, static_cast<int>(limit.count())) <= 0) return true;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == child.in) {
            const ssize_t w = ::write(child.in, child.to_send.data(), child.to_send.size());
            if (w > 0) {
                child.to_send.erase(0, static_cast<std::size_t>(w));
            } else if (w < 0 && errno != EINTR) {
                child.to_send.clear();  // the child no longer reads its input
                close_fd(child.in);
            }
        } else if (fds[i].fd == child.out) {
            read_some(child.out, child.out_text);
        } else {
            read_some(child.err, child.err_text);
        }
    }
    return true;
}

std::chrono::milliseconds left_until(clock_type::time_point deadline) {
    return std::max(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()));
}

// Pumps until standard output holds `text`; false when the output ended or time ran out.
bool wait_for_output(child_process& child, std::string_view text) {
    const auto deadline = clock_type::now() + HANG_GUARD;
    while (child.out_text.find(text) == std::string::npos) {
        if (clock_type::now() >= deadline || !pump(child, left_until(deadline))) return false;
        if (child.out < 0) return child.out_text.find(text) != std::string::npos;
    }
    return true;
}

// Sends what is still typed, ends the child's input, collects its output and its status.
// A child that does not end in time is killed, and the test fails.
void finish(child_process& child, std::chrono::seconds limit = HANG_GUARD) {
    const auto deadline = clock_type::now() + limit;
    bool in_time = true;
    for (;;) {
        if (child.to_send.empty()) close_fd(child.in);
        if (clock_type::now() >= deadline) {
            in_time = false;
            break;
        }
        if (!pump(child, std::min(left_until(deadline), std::chrono::milliseconds(100)))) break;
    }
    pid_t done = 0;
    while (in_time && (done = ::waitpid(child.pid, &child.wait_status, WNOHANG)) == 0) {
        if (clock_type::now() >= deadline) {
            in_time = false;
            break;
        }
        ::usleep(10'000);
    }
    if (!in_time) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &child.wait_status, 0);
        ADD_FAILURE() << "the program did not end within " << limit.count() << " s";
    }
    close_fd(child.in);
    close_fd(child.out);
    close_fd(child.err);
}

// The exit status, or -1 when the child did not exit by itself (killed by a signal).
int exit_status(const child_process& child) {
    return WIFEXITED(child.wait_status) ? WEXITSTATUS(child.wait_status) : -1;
}

// One whole run: start, type everything, wait for the end.
child_process run(const fs::path& dir, const std::vector<std::string>& arguments,
                  std::string_view answers, std::chrono::seconds limit = HANG_GUARD,
                  const child_limits& limits = {}) {
    child_process child = start(arguments, dir, stream::pipe, stream::pipe, stream::pipe, limits);
    type(child, answers);
    finish(child, limit);
    return child;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

void append_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot append to " + path.string());
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// What the program prints

using namespace rowpeek::texts;
const std::string& RULE = RECORD_RULE;

const std::string DATA_JOIN = "\n    ";

// A report is one line on standard error that names the program; a file that is not UTF-8
// (status 2) gets a second, the command that converts it.
void expect_report(const child_process& child, int status, std::string_view says) {
    EXPECT_TRUE(WIFEXITED(child.wait_status)) << "ended by signal " << WTERMSIG(child.wait_status);
    EXPECT_EQ(exit_status(child), status);
    EXPECT_EQ(child.err_text.rfind("rowpeek: ", 0), 0u) << child.err_text;
    EXPECT_EQ(count(child.err_text, "\n"), status == 2 ? 2u : 1u) << child.err_text;
    EXPECT_TRUE(has(child.err_text, says)) << child.err_text;
}

// A run whose input failed `times` times for the system's `reason`: it ends in order, prints what
// `ended` (the same run, its input ended where the failures began) prints, and says each time
// that an answer could not be read.
void expect_answers_failed(const child_process& child, const child_process& ended,
                           std::string_view reason, int times) {
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_TRUE(child.out_text == ended.out_text) << child.out_text;
    std::string notices;
    for (int i = 0; i < times; ++i) {
        notices += "rowpeek: 注意: 標準入力から回答を読み込めません（" + std::string(reason) +
                   "）。読めたところまでを回答とします\n";
    }
    EXPECT_EQ(child.err_text, notices);
}

void expect_orderly_end(const child_process& child) {
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(child.err_text, "");
    EXPECT_TRUE(child.out_text.ends_with(END_MESSAGE));
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rowpeek-hostile-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        csv = dir / "x.csv";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(csv, fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
    fs::path csv;
};

using HostileFiles = Hostile;
using HostileContents = Hostile;
using HostileStreams = Hostile;

// ---------------------------------------------------------------------------------------------
// Paths that are no regular file

TEST_F(HostileFiles, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    struct refusal_case {
        const char* what;
        // Makes x.csv; returns an fd to hold open during the run, or -1.
        std::function<int(const fs::path&)> make;
        std::string_view says;
    };
    const refusal_case cases[] = {
        {"directory",
         [](const fs::path& p) {
             fs::create_directory(p);
             return -1;
         },
         "x.csv はディレクトリのため、読み込めません"},
        {"FIFO without a writer",
         [](const fs::path& p) {
             ::mkfifo(p.c_str(), 0600);
             return -1;
         },
         "通常のファイルではない"},
        // Opened both ways, the FIFO has a writer that never closes, and data waiting in it.
        {"FIFO with a writer",
         [](const fs::path& p) {
             ::mkfifo(p.c_str(), 0600);
             const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
             if (::write(fd, "a,b\n1,2\n", 8) != 8) ADD_FAILURE() << "write to the FIFO";
             return fd;
         },
         "通常のファイルではない"},
        // A device that never ends would otherwise be read forever.
        {"endless device",
         [](const fs::path& p) {
             fs::create_symlink("/dev/zero", p);
             return -1;
         },
         "通常のファイルではない"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(csv, ignored);
        int held = c.make(csv);
        const child_process child = run(dir, {"x.csv"}, "\n\n\n");
        close_fd(held);
        EXPECT_EQ(child.out_text, "");
        expect_report(child, 1, c.says);
        EXPECT_TRUE(has(child.err_text, "x.csv")) << child.err_text;
    }
}

// How to run the program so that the modes of files and folders bind it. Root passes every
// check of a mode, so root runs it as nobody (the overflow id, 65534 on Debian and Red Hat
// alike), from a copy in `dir` that nobody may read and run whatever the umask of the build,
// with `dir` made searchable by others. Anyone else runs it as they are. None where root cannot
// become another user: without CAP_SETUID, or in a user namespace that maps no other id.
std::optional<child_limits> bound_by_modes(const fs::path& dir) {
    if (::geteuid() != 0) return child_limits{};
    const other_user nobody{65534, 65534, (dir / "rowpeek").string()};
    const pid_t probe = ::fork();
    if (probe < 0) throw std::runtime_error("fork failed");
    if (probe == 0) ::_exit(become(nobody) ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    using fs::perms;
    fs::copy_file(ROWPEEK_BINARY, nobody.program);
    fs::permissions(nobody.program, perms::owner_all | perms::group_read | perms::group_exec |
                                        perms::others_read | perms::others_exec);
    fs::permissions(dir, perms::owner_all | perms::group_exec | perms::others_exec);
    return child_limits{.user = nobody};
}

TEST_F(HostileFiles, FileWithoutReadPermissionIsReported) {
    const std::optional<child_limits> bound = bound_by_modes(dir);
    if (!bound) GTEST_SKIP() << "root may read any file, and cannot become another user here";
    write_file(csv, "a,b\n1,2\n");
    fs::permissions(csv, fs::perms::none);
    const child_process child = run(dir, {"x.csv"}, "\n", HANG_GUARD, *bound);
    EXPECT_EQ(child.out_text, "");
    expect_report(child, 1, "開けません");
}

// Only "no such file" and "not a directory" mean that nothing is there. A path that cannot be
// looked up for another reason names something that cannot be opened: a failure with its
// reason, not the message for a mistyped name.
TEST_F(HostileFiles, PathsThatCannotBeLookedUpAreFailuresNotMissingFiles) {
    write_file(dir / "plain.txt", "not a directory\n");
    fs::create_symlink("loop.csv", dir / "loop.csv");
    fs::create_directory(dir / "locked");
    write_file(dir / "locked" / "x.csv", "a,b\n1,2\n");
    fs::permissions(dir / "locked", fs::perms::none);
    const std::optional<child_limits> bound = bound_by_modes(dir);
    struct path_case {
        std::string path;
        int status;
        std::string_view says;  // on standard error for status 1, on standard output for 0
        bool needs_permissions = false;
    };
    const path_case cases[] = {
        {"missing.csv", 0, " はこのフォルダーに存在しません。"},
        {"plain.txt/x.csv", 0, " はこのフォルダーに存在しません。"},
        {"loop.csv", 1, "（Too many levels of symbolic links）"},
        {std::string(300, 'n') + ".csv", 1, "（File name too long）"},
        {"locked/x.csv", 1, "（Permission denied）", true},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 20));
        if (c.needs_permissions && !bound) continue;  // root may search any folder
        const child_process child =
            run(dir, {c.path}, "\n", HANG_GUARD, bound.value_or(child_limits{}));
        if (c.status == 0) {
            EXPECT_EQ(exit_status(child), 0);
            EXPECT_EQ(child.out_text,
                      "\n" + c.path + std::string(c.says) + "やり直してください。\n\n");
            EXPECT_EQ(child.err_text, "");
        } else {
            EXPECT_EQ(child.out_text, "");
            expect_report(child, c.status, "ファイル " + c.path + " を開けません");
            EXPECT_TRUE(has(child.err_text, c.says)) << child.err_text;
        }
    }
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

// Output appended to the very file being searched would be read again and again, growing it
// until the disk is full: refused before anything is read, and the file left as it was.
TEST_F(HostileFiles, OutputIntoTheFileItselfIsRefused) {
    const std::string contents = "id,name\n1,Tanaka\n2,Suzuki\n";
    write_file(csv, contents);
    child_process child = start({"x.csv"}, dir, stream::pipe, stream::onto_csv);
    type(child, "\nr\n");
    finish(child);
    expect_report(child, 1, "x.csv は標準出力の書き込み先と同じファイルのため、読み込みません");
    EXPECT_TRUE(read_file(csv) == contents);
}

// ---------------------------------------------------------------------------------------------
// Files that change while the program runs

TEST_F(HostileFiles, FileChangedBetweenTheTwoPasses) {
    struct change_case {
        const char* what;
        std::function<void(const fs::path&)> change;
        int status;
        std::string_view shows;  // on standard output (status 0) or standard error
    };
    const auto replace_with = [](std::string bytes) {
        return [bytes](const fs::path& p) {
            const fs::path other = p.parent_path() / "other";
            write_file(other, bytes);
            fs::rename(other, p);
        };
    };
    const change_case cases[] = {
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 0); }, 0, ""},
        // The file is opened anew by its name: the data of the new file is shown.
        {"replaced", replace_with("a,b\nnew,1\n"), 0, "\n0 a : new\n1 b : 1\n"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, 1, "開けません"},
        {"replaced by a directory",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         1, "読み込めません"},
        {"replaced by a FIFO",
         [](const fs::path& p) {
             fs::remove(p);
             ::mkfifo(p.c_str(), 0600);
         },
         1, "通常のファイルではない"},
        {"replaced by a file that is not UTF-8", replace_with("a,b\n\xff,1\n"), 2, "UTF-8"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(csv, ignored);
        write_file(csv, "a,b\nold,1\nold,2\n");
        child_process child = start({"x.csv"}, dir);
        ASSERT_TRUE(wait_for_output(child, COLUMN_PROMPT_END)) << child.out_text;
        c.change(csv);
        type(child, "\nr\n");
        finish(child);
        EXPECT_FALSE(has(child.out_text, "old"));
        if (c.status == 0) {
            expect_orderly_end(child);
            EXPECT_TRUE(has(child.out_text, c.shows)) << child.out_text;
        } else {
            expect_report(child, c.status, c.shows);
        }
    }
}

// One record per line, each about 100 bytes, so that the file spans many reads.
std::string numbered_records(std::size_t n) {
    std::string csv = "id,text\n";
    for (std::size_t i = 0; i < n; ++i) {
        csv += std::to_string(i) + "," + std::string(90, 'x') + "\n";
    }
    return csv;
}

TEST_F(HostileFiles, FileChangedWhileThePagerWaits) {
    constexpr std::size_t RECORDS = 30'000;
    struct change_case {
        const char* what;
        std::function<void(const fs::path&)> change;
        // Given how many records are shown and how many of the file as it was match.
        std::function<void(std::size_t shown, std::size_t matching, const std::string& out)> check;
        std::string_view notice = "";
    };
    const change_case cases[] = {
        // What was read before is shown, and a notice says why the rest is not; the piece of
        // a line read last is not shown as a record, nor taken for a fault of the encoding.
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 0); },
         [](std::size_t shown, std::size_t matching, const std::string& out) {
             EXPECT_GT(shown, 0u);
             EXPECT_LT(shown, matching);
             EXPECT_TRUE(out.ends_with(std::string(90, 'x') + "\n" + RULE + END_MESSAGE));
         },
         "rowpeek: 注意: ファイル x.csv は読んでいる間に短くなりました。"
         "読めたところまでで終えています\n"},
        // The open file stays what it was: every record of it is shown.
        {"replaced",
         [](const fs::path& p) {
             write_file(p.parent_path() / "other", "id,text\nnew7,1\n");
             fs::rename(p.parent_path() / "other", p);
         },
         [](std::size_t shown, std::size_t matching, const std::string& out) {
             EXPECT_EQ(shown, matching);
             EXPECT_FALSE(has(out, "new7"));
         }},
        // Lines added before the pass reaches the end are read like the others.
        {"grown", [](const fs::path& p) { append_file(p, "late7,1\nlater7,2\n"); },
         [](std::size_t shown, std::size_t matching, const std::string& out) {
             EXPECT_EQ(shown, matching + 2);
             EXPECT_TRUE(has(out, "\n0 id : later7\n1 text : 2\n" + RULE + END_MESSAGE));
         }},
    };
    // Every record, read line by line; or those whose id holds a 7, where the lines between
    // matches are passed over in bulk.
    std::size_t with_a_seven = 0;
    for (std::size_t i = 0; i < RECORDS; ++i) with_a_seven += has(std::to_string(i), "7");
    const std::pair<std::string_view, std::size_t> searches[] = {{"\n", RECORDS},
                                                                 {"0\n7\n\n", with_a_seven}};
    for (const auto& [answers, matching] : searches) {
        for (const change_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (matching == RECORDS ? ", all" : ", keyword"));
            write_file(csv, numbered_records(RECORDS));
            child_process child = start({"x.csv"}, dir);
            type(child, answers);
            ASSERT_TRUE(wait_for_output(child, PAGER_PROMPT_END)) << child.out_text;
            c.change(csv);
            type(child, "r\n");
            finish(child);
            EXPECT_EQ(exit_status(child), 0);
            EXPECT_EQ(child.err_text, c.notice);
            EXPECT_TRUE(child.out_text.ends_with(END_MESSAGE));
            c.check(count(child.out_text, "\n0 id : "), matching, child.out_text);
        }
    }
}

// The first read ends in the middle of a character; the file is emptied while the pager waits.
// The records read in whole are shown, and the piece after them is neither shown nor taken
// for a sign that the file is in another encoding.
TEST_F(HostileFiles, TruncatedWhileThePagerWaitsWithACharacterCutByTheRead) {
    // Lines of 97 bytes after a header of 3: the first read, of 256 KiB, stops two bytes into
    // a character.
    const std::string header = "id\n";
    std::string line;
    for (int i = 0; i < 32; ++i) line += "漢";
    constexpr std::size_t FIRST_READ = 256 * 1024;
    ASSERT_EQ((FIRST_READ - header.size()) % (line.size() + 1) % 3, 2u);
    std::string contents = header;
    while (contents.size() < 2 * FIRST_READ) contents += line + "\n";
    write_file(csv, contents);

    child_process child = start({"x.csv"}, dir);
    type(child, "\n");
    ASSERT_TRUE(wait_for_output(child, PAGER_PROMPT_END)) << child.out_text;
    fs::resize_file(csv, 0);
    type(child, "r\n");
    finish(child);
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(child.err_text,
              "rowpeek: 注意: ファイル x.csv は読んでいる間に短くなりました。"
              "読めたところまでで終えています\n");
    const std::size_t whole = (FIRST_READ - header.size()) / (line.size() + 1);
    EXPECT_EQ(count(child.out_text, "\n0 id : " + line + "\n" + RULE), whole);
    EXPECT_EQ(count(child.out_text, RULE), whole);
    EXPECT_TRUE(child.out_text.ends_with(END_MESSAGE));
}

// ---------------------------------------------------------------------------------------------
// Contents at the extremes

TEST_F(HostileContents, LineOf200MegabytesIsReadSearchedAndShown) {
    constexpr std::size_t LENGTH = 200u << 20;
    {
        std::ofstream file(csv, std::ios::binary);
        file << "a,b\n";
        const std::string block(1 << 20, 'x');
        for (std::size_t done = 0; done < LENGTH; done += block.size()) file << block;
        file << "needle,tail\n";
    }
    // Found by the keyword at its very end, so every byte was read and upper-cased.
    const child_process child = run(dir, {"x.csv"}, "0\nNEEDLE\n\n\n", 10 * HANG_GUARD);
    expect_orderly_end(child);
    const std::string_view out = child.out_text;
    const std::size_t field = out.find("\n0 a : x");
    ASSERT_NE(field, std::string_view::npos);
    const std::string_view value = out.substr(field + 7, LENGTH + 6);
    EXPECT_EQ(value.find_first_not_of('x'), LENGTH);
    EXPECT_TRUE(out.substr(field + 7 + LENGTH).starts_with("needle\n1 b : tail\n" + RULE));
}

TEST_F(HostileContents, MillionEmptyLinesBetweenAndInsideRecords) {
    // A million and a little more: inside the open record its line counter, eight bits wide,
    // is bumped 1 + EMPTY times, a multiple of 256, so a counter that wrapped would read
    // "first line of a record" at the closing line and the record would never end.
    constexpr std::size_t EMPTY = 1'000'191;
    static_assert((1 + EMPTY) % 256 == 0);
    const std::string empty_lines(EMPTY, '\n');
    write_file(csv, "a,b\n" + empty_lines + "1,x\n2,\"open\n" + empty_lines + "close\",y\n3,z\n");
    const child_process child = run(dir, {"x.csv"}, "\nr\n", 3 * HANG_GUARD);
    expect_orderly_end(child);
    EXPECT_EQ(count(child.out_text, RULE), 3u);
    // Between records the empty lines are skipped; inside one each adds its join.
    EXPECT_TRUE(has(child.out_text, "\n0 a : 1\n1 b : x\n"));
    std::string joined = "open";
    for (std::size_t i = 0; i <= EMPTY; ++i) joined += DATA_JOIN;
    EXPECT_TRUE(has(child.out_text, "\n0 a : 2\n1 b : " + joined + "close\n"));
    EXPECT_TRUE(has(child.out_text, "\n0 a : 3\n1 b : z\n"));
}

TEST_F(HostileContents, RecordWith100000CommasKeepsTheRestInTheLastField) {
    std::string header;
    std::string values;
    for (int i = 0; i <= 50; ++i) {
        const std::string n = std::to_string(i);
        header.append(i == 0 ? "c" : ",c").append(n);
        if (i < 50) values.append("v").append(n).append(",");
    }
    const std::string rest = "tail" + std::string(100'000 - 50, ',') + "end";
    write_file(csv, header + "\n" + values + rest + "\n");
    const child_process child = run(dir, {"x.csv"}, "50\nEND\n\n\n");
    expect_orderly_end(child);
    EXPECT_TRUE(has(child.out_text, "\n49 c49 : v49\n50 c50 : " + rest + "\n" + RULE));
}

TEST_F(HostileContents, NulBytesInsideFieldsAreShownAndSearchedAsTheyAre) {
    using namespace std::string_literals;
    write_file(csv, "a,b\n1,x\0y\n2,plain\n\0,\0\0\n"s);
    // The keyword is a NUL byte itself.
    const child_process child = run(dir, {"x.csv"}, "1\n\0\n\n\n\n"s);
    expect_orderly_end(child);
    EXPECT_TRUE(has(child.out_text, "keyw1 = \0\n"s));
    EXPECT_TRUE(has(child.out_text, "\n0 a : 1\n1 b : x\0y\n"s));
    EXPECT_TRUE(has(child.out_text, "\n0 a : \0\n1 b : \0\0\n"s));
    EXPECT_FALSE(has(child.out_text, "plain"));
}

TEST_F(HostileContents, ArgumentsThatAreNotUtf8) {
    write_file(csv, "a\n1\n");
    write_file(dir / "\xff.csv", "a\n1\n");
    struct argument_case {
        std::vector<std::string> arguments;
        std::string out;  // the whole output, or empty when the run goes on to the search
    };
    const argument_case cases[] = {
        {{"\xff.csv"}, ""},  // used as the path, byte for byte
        {{"x.csv", "\xff\xfe"}, ""},
        {{"\xff\xfe"}, NOT_CSV},
        {{"-\xe8"}, NOT_CSV},  // no help switch
        {{"\xc0\xae.csv"}, "\n\xc0\xae.csv" + NOT_FOUND},
    };
    for (const argument_case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const child_process child = run(dir, c.arguments, "\n\n");
        if (c.out.empty()) {
            expect_orderly_end(child);
            EXPECT_TRUE(has(child.out_text, "\n0 a : 1\n")) << child.out_text;
        } else {
            EXPECT_EQ(exit_status(child), 0);
            EXPECT_EQ(child.out_text, c.out);
            EXPECT_EQ(child.err_text, "");
        }
    }
}

TEST_F(HostileContents, RecordLeftOpenAtTheEndIsReportedWhereItBegan) {
    write_file(csv, "id,name\n1,a\n2,\"stray\n3,c\n4,d\n5,e\n6,f\n7,g\n8,h\n9,i\n");
    const child_process child = run(dir, {"x.csv"}, "\n\n\n\n");
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_TRUE(child.out_text.ends_with(END_MESSAGE));
    EXPECT_EQ(count(child.out_text, RULE), 1u);
    EXPECT_TRUE(has(child.out_text, "\n0 id : 1\n1 name : a\n"));
    // A notice, not a failure: one line, naming the line where the record began (line 3,
    // counted from 1) and how many lines it swallowed.
    EXPECT_EQ(child.err_text.rfind("rowpeek: ", 0), 0u) << child.err_text;
    EXPECT_EQ(count(child.err_text, "\n"), 1u) << child.err_text;
    EXPECT_TRUE(has(child.err_text, " 3 行目")) << child.err_text;
    EXPECT_TRUE(has(child.err_text, "8 行")) << child.err_text;
}

// ---------------------------------------------------------------------------------------------
// Standard streams

TEST_F(HostileStreams, ClosedOrUnwritableStandardStreams) {
    // Should the CSV file become standard input, the pager would read its own file: after
    // the first record it would take the "c" lines of the open record, larger than any read
    // of the file, as its answer and cancel.
    std::string open_record = "0\n1\n\"\n";
    for (int i = 0; i < (1 << 19); ++i) open_record += "c\n";
    open_record += "\"\n";
    struct stream_case {
        const char* what;
        std::string contents;
        stream in, out, err;
        int status;
        std::string_view says;  // in the report, for a non-zero status
    };
    const stream_case cases[] = {
        // A closed input is reopened on /dev/null: every answer is empty, so every record is
        // shown, each with its pause.
        {"input closed", open_record, stream::closed, stream::pipe, stream::pipe, 0, ""},
        {"output closed", "a\n1\n", stream::pipe, stream::closed, stream::pipe, 3, "標準出力"},
        {"output full", "a\n1\n", stream::pipe, stream::dev_full, stream::pipe, 3, "標準出力"},
        // The report goes nowhere, and above all not into the CSV file.
        {"error output closed, file not UTF-8", "a\n\xff\n", stream::pipe, stream::pipe,
         stream::closed, 2, ""},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(csv, c.contents);
        child_process child = start({"x.csv"}, dir, c.in, c.out, c.err);
        type(child, "\n\n\n");
        finish(child);
        EXPECT_TRUE(WIFEXITED(child.wait_status));
        EXPECT_EQ(exit_status(child), c.status);
        EXPECT_TRUE(read_file(csv) == c.contents);
        if (c.status == 0) {
            expect_orderly_end(child);
            EXPECT_TRUE(has(child.out_text, "\n0 0 : 1\n" + RULE));
            EXPECT_EQ(count(child.out_text, PAGER_PROMPT_END), 2u);
        } else if (c.err == stream::pipe) {
            expect_report(child, c.status, c.says);
        }
    }
}

TEST_F(HostileStreams, ReaderThatLeavesEarlyIsAReportedFailureNotASignal) {
    write_file(csv, numbered_records(200));
    child_process child = start({"x.csv"}, dir);
    const auto deadline = clock_type::now() + HANG_GUARD;
    while (child.out_text.size() < 100 && clock_type::now() < deadline) pump(child, 100ms);
    ASSERT_GE(child.out_text.size(), 100u);
    close_fd(child.out);  // the reader goes away; every later write meets a closed pipe
    type(child, "\nr\n");
    finish(child);
    expect_report(child, 3, "標準出力");
}

// The file-size limit reached by the output is a failed write like any other: status 3 and the
// report, not death by SIGXFSZ.
TEST_F(HostileStreams, FileSizeLimitIsAReportedFailureNotASignal) {
    write_file(csv, numbered_records(5000));
    constexpr rlim_t LIMIT = 100 * 1024;
    child_process child =
        start({"x.csv"}, dir, stream::pipe, stream::out_file, stream::pipe, {.file_size = LIMIT});
    type(child, "\n\nr\n");
    finish(child);
    expect_report(child, 3, "標準出力に書き込めません（File too large）");
    EXPECT_EQ(fs::file_size(dir / "out.txt"), LIMIT);
}

// An input set non-blocking is waited for, so the answers typed later still count; an input
// that fails is said to fail, once for each answer it could not give, and the run goes on as
// if the answers were empty.
TEST_F(HostileStreams, AnswersThatCannotBeReadAtOnce) {
    write_file(csv, "id,name\n1,Tanaka\n2,Suzuki\n");
    const child_process answered = run(dir, {"x.csv"}, "1\nsuzuki\n\n\n");
    child_process waited = start({"x.csv"}, dir, stream::nonblocking_pipe);
    ASSERT_TRUE(wait_for_output(waited, COLUMN_PROMPT)) << waited.out_text;
    ::usleep(100'000);  // the program has met an empty input by now
    type(waited, "1\nsuzuki\n\n\n");
    finish(waited);
    expect_orderly_end(waited);
    EXPECT_TRUE(waited.out_text == answered.out_text) << waited.out_text;

    child_process failing = start({"x.csv"}, dir, stream::directory);
    finish(failing);
    // The column prompt and the pager after each of the two records.
    expect_answers_failed(failing, run(dir, {"x.csv"}, ""), "Is a directory", 3);
}

// ---------------------------------------------------------------------------------------------
// Under a memory limit

// The limit on the child's address space: a few times what a normal run takes, far below what
// the long lines below would need.
constexpr rlim_t MEMORY_LIMIT = 192u << 20;
// Longer than the reader's buffer or the answer buffer can grow to under that limit.
constexpr std::size_t TOO_LONG = 256u << 20;

// Writes `head`, then `TOO_LONG` bytes of `fill`, then `tail`.
void write_long_file(const fs::path& path, std::string_view head, char fill,
                     std::string_view tail) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << head;
    const std::string block(1 << 20, fill);
    for (std::size_t done = 0; done < TOO_LONG; done += block.size()) file << block;
    file << tail;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

child_process run_within(rlim_t limit, const fs::path& dir, std::string_view answers) {
    child_process child =
        start({"x.csv"}, dir, stream::pipe, stream::pipe, stream::pipe, {.address_space = limit});
    type(child, answers);
    finish(child, 6 * HANG_GUARD);
    return child;
}

class UnderMemoryLimit : public Hostile {
  protected:
    void SetUp() override {
#if defined(ROWPEEK_SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so a limit on it "
                        "cannot be tested in this build";
#endif
        Hostile::SetUp();
    }
};

// From limits too tight for the program to be loaded up to enough for the whole run: each run
// ends with its normal result or with status 4 and the report (or, where not even that can be
// made, the fixed line), never by a signal.
TEST_F(UnderMemoryLimit, EveryLimitEndsWithAResultOrAReportNeverASignal) {
    write_file(csv, "id,name\n1,Tanaka\n2,Suzuki\n");
    const child_process free = run(dir, {"x.csv"}, "\n\n\n");
    auto run_limited = [&](const std::vector<std::string>& arguments, rlim_t limit) {
        child_process child = start(arguments, dir, stream::pipe, stream::pipe, stream::pipe,
                                    {.address_space = limit});
        type(child, "\n\n\n");
        finish(child);
        return child;
    };
    std::size_t short_of_memory = 0;
    rlim_t lowest_orderly = 0;
    for (rlim_t limit = 2048 * 1024; limit <= 8 * 1024 * 1024; limit += 64 * 1024) {
        SCOPED_TRACE(std::to_string(limit / 1024) + " KiB");
        const child_process child = run_limited({"x.csv"}, limit);
        ASSERT_TRUE(WIFEXITED(child.wait_status))
            << "ended by signal " << WTERMSIG(child.wait_status) << ": " << child.err_text;
        const int status = exit_status(child);
        if (status == 127) continue;  // too tight to load the program at all
        if (status == 4) {
            ++short_of_memory;
            EXPECT_EQ(child.err_text, "rowpeek: メモリが足りないため、続けられません\n");
        } else {
            if (lowest_orderly == 0) lowest_orderly = limit;
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(child.out_text == free.out_text) << child.out_text;
            EXPECT_EQ(child.err_text, "");
        }
    }
    // The range covers both outcomes.
    ASSERT_GT(lowest_orderly, 0u);
    EXPECT_GT(short_of_memory, 0u);

    // Only the first argument is looked at: a megabyte more of them, on the new program's stack,
    // needs no more than that megabyte of room, not the copies of them that once ran out of
    // memory. (Closer to the limit where the program can just be loaded, a stack that cannot
    // grow ends the loader by a signal before any of the program's code runs.)
    std::vector<std::string> many_arguments = {"x.csv"};
    for (int i = 0; i < 40000; ++i) many_arguments.push_back("abcdefghijklmnopqrstuvwxyz");
    const child_process many = run_limited(many_arguments, lowest_orderly + 2 * 1024 * 1024);
    ASSERT_TRUE(WIFEXITED(many.wait_status)) << "ended by signal " << WTERMSIG(many.wait_status);
    EXPECT_EQ(exit_status(many), 0) << many.err_text;
    EXPECT_TRUE(many.out_text == free.out_text) << many.out_text;
}

TEST_F(UnderMemoryLimit, RecordTooLargeEndsWithAReportNamingItsFirstLine) {
    std::string many_lines;  // a record of 160 lines of 2 MiB inside open quotes
    for (int i = 0; i < 160; ++i) many_lines += std::string(2 << 20, 'q') + "\n";
    struct memory_case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string_view says;   // the line where the record began, counted from 1
        std::string_view shown;  // the record shown before it, if any
    };
    const memory_case cases[] = {
        {"a long line in the header",
         [](const fs::path& p) { write_long_file(p, "a,", 'x', "\n1,2\n"); }, " 1 行目", ""},
        {"a long line in the search pass",
         [](const fs::path& p) { write_long_file(p, "a,b\n1,2\n\n3,", 'x', "\n5,6\n"); }, " 4 行目",
         "\n0 a : 1\n1 b : 2\n"},
        {"a long record of many lines inside open quotes",
         [&](const fs::path& p) {
             write_file(p, "a,b\n1,2\n3,\"open\n" + many_lines + "close\",4\n5,6\n");
         },
         " 3 行目", "\n0 a : 1\n1 b : 2\n"},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(csv);
        const child_process child = run_within(MEMORY_LIMIT, dir, "\nr\n");
        expect_report(child, 4, "メモリが足りない");
        EXPECT_TRUE(has(child.err_text, "x.csv の" + std::string(c.says) + "から始まるレコード"))
            << child.err_text;
        EXPECT_TRUE(has(child.err_text, " バイトまで読んだところ")) << child.err_text;
        // What came before stays, whole; nothing of the record or after it is shown.
        EXPECT_EQ(count(child.out_text, RULE), c.shown.empty() ? 0u : 1u);
        if (!c.shown.empty()) {
            EXPECT_TRUE(has(child.out_text, std::string(c.shown) + RULE));
        }
        EXPECT_FALSE(has(child.out_text, "0 a : 3")) << child.out_text.size();
        EXPECT_FALSE(has(child.out_text, "0 a : 5"));
        EXPECT_FALSE(child.out_text.ends_with(END_MESSAGE));
    }
}

TEST_F(UnderMemoryLimit, AnswerTooLongEndsWithAReport) {
    write_file(csv, "a,b\n1,2\n");
    const child_process child = run_within(MEMORY_LIMIT, dir, std::string(TOO_LONG, 'k'));
    expect_report(child, 4, "回答の行が長すぎます");
    EXPECT_TRUE(child.out_text.ends_with(COLUMN_PROMPT));
}

TEST_F(UnderMemoryLimit, EnoughMemoryLeavesTheResultUnchanged) {
    // A line of 16 MiB and a record spanning lines fit under the limit, and come out as
    // without it.
    write_file(csv, "a,b\n1," + std::string(16 << 20, 'm') + "\n2,\"x\n\ny\"\n3,z\n");
    const child_process limited = run_within(MEMORY_LIMIT, dir, "\nr\n");
    const child_process free = run(dir, {"x.csv"}, "\nr\n");
    expect_orderly_end(limited);
    EXPECT_EQ(count(limited.out_text, RULE), 3u);
    EXPECT_TRUE(limited.out_text == free.out_text);
    EXPECT_EQ(limited.err_text, free.err_text);
}

// ---------------------------------------------------------------------------------------------
// On a file system that fails

// Each test serves its file from a mount of its own under its temporary directory, and
// unmounts it and stops the server whatever the outcome.
class FaultyFileSystem : public Hostile {
  protected:
    void SetUp() override {
        const std::string unavailable = rowpeek::testing::faulty_fs_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        Hostile::SetUp();
        served.point = mount_point = dir / "mnt";
        fs::create_directory(mount_point);
    }

    void TearDown() override {
        unmount();
        if (!dir.empty()) Hostile::TearDown();
    }

    // Serves `contents` as mnt/x.csv, misbehaving as `options` say. False when FUSE cannot
    // mount here; the test is then skipped with the server's words.
    bool mount(std::string_view contents, const std::vector<std::string>& options) {
        const std::string failure = rowpeek::testing::mount_faulty(served, dir, contents, options);
        if (failure.empty()) return true;
        [&] { GTEST_SKIP() << "the file system could not be mounted: " << failure; }();
        return false;
    }

    void unmount() {
        if (!rowpeek::testing::unmount_faulty(served)) {
            ADD_FAILURE() << "the file system server did not end when unmounted";
        }
    }

    // The program run on the served file, from within the mount.
    child_process run_served(std::string_view answers) {
        return run(mount_point, {"x.csv"}, answers);
    }

    fs::path mount_point;
    rowpeek::testing::faulty_mount served;
};

// A header of 8 bytes, then records of exactly 100 bytes: record i is on line i + 2 (counted
// from 1) and begins at byte 8 + 100 * i.
std::string records_of_100_bytes(std::size_t n) {
    std::string csv = "id,text\n";
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = std::to_string(i);
        csv += std::string(5 - id.size(), '0') + id + "," + std::string(93, 'x') + "\n";
    }
    return csv;
}

TEST_F(FaultyFileSystem, ReadErrorEndsTheRunAtTheLineItHit) {
    const std::string contents = records_of_100_bytes(10'000);
    const std::string record = std::string(93, 'x') + "\n" + RULE;
    struct fault_case {
        const char* what;
        std::string open;       // which open of the file fails: 1 the header pass, 2 the search
        std::size_t offset;     // where reading fails
        std::string_view line;  // the line named in the report
        std::size_t shown;      // records shown before it
    };
    const fault_case cases[] = {
        {"in the header pass", "1", 3, " 1 行目", 0},
        // Past the first blocks read, in the middle of record 5000 (line 5002).
        {"in the search pass", "2", 8 + 100 * 5000 + 37, " 5002 行目", 5000},
        // At the very start of a line: the line before it is whole and shown.
        {"in the search pass, at a line start", "2", 8 + 100 * 7000, " 7002 行目", 7000},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!mount(contents, {"--fail-open", c.open, "--fail-at", std::to_string(c.offset)})) {
            return;
        }
        const child_process child = run_served("\nr\n");
        expect_report(child, 1, "x.csv の" + std::string(c.line) + "を読み込めません");
        EXPECT_TRUE(has(child.err_text, "Input/output error")) << child.err_text;
        // Every record before the fault, whole, and nothing after it.
        EXPECT_EQ(count(child.out_text, RULE), c.shown);
        if (c.shown > 0) {
            std::string last = std::to_string(c.shown - 1);
            last = std::string(5 - last.size(), '0') + last;
            EXPECT_TRUE(child.out_text.ends_with(last + "\n1 text : " + record));
        } else {
            EXPECT_EQ(child.out_text, "");
        }
    }
}

TEST_F(FaultyFileSystem, ShortReadsAndAWrongSizeReadLikeANormalFile) {
    // Multi-byte characters, CR LF, quoted fields spanning lines and a record left open at the
    // end, so that reads of 1 to 7 bytes split each of them somewhere.
    std::string contents = "番号,名前,メモ\r\n";
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        contents += n + ",Straße " + n + ",\"ﾒﾓ" + n + "\r\n続き、\"\"引用\"\"\"\n";
        contents += n + "b,ｔａｎａｋａ,\"a,b\"\r\n\n";
    }
    contents += "end,\"open\nnever closed\n";
    write_file(csv, contents);
    const std::string answers[] = {"\nr\n", "1\nSTRASSE 2\n\nr\n", "1\nTANAKA\nstraße\nn\nr\n"};
    const std::vector<std::string> misbehaviours[] = {
        {"--short-reads"},
        {"--reported-size", "0"},
        {"--reported-size", "17"},
        {"--reported-size", std::to_string(contents.size() * 3)},
        {"--short-reads", "--reported-size", "1000000000000"},
    };
    for (const std::vector<std::string>& options : misbehaviours) {
        SCOPED_TRACE(options.back());
        if (!mount(contents, options)) return;
        for (const std::string& a : answers) {
            SCOPED_TRACE(a);
            const child_process on_disk = run(dir, {"x.csv"}, a);
            const child_process served = run_served(a);
            EXPECT_EQ(exit_status(served), 0);
            EXPECT_TRUE(served.out_text.ends_with(END_MESSAGE));
            EXPECT_GT(count(served.out_text, RULE), 1u);
            EXPECT_TRUE(served.out_text == on_disk.out_text);
            EXPECT_EQ(served.err_text, on_disk.err_text);
        }
    }
}

// Another program appends to the file while the search reads it, and the program meets the end
// between the two halves of a line: in the middle of a character, or of a field. The second
// half arrives before the end is taken for the end, so the line is read whole.
TEST_F(FaultyFileSystem, LineCompletedAfterTheEndWasFirstMetIsReadWhole) {
    const std::string contents = "id,name\n1,田中\n2,Tanaka\n3,山田\n";
    struct growth_case {
        const char* what;
        std::string_view first_half_ends_after;
    };
    const growth_case cases[] = {
        {"inside a character", "3,\xE5"},
        {"inside a field", "2,Tan"},
        {"before the last line feed", "3,山田"},
    };
    write_file(csv, contents);
    for (const growth_case& c : cases) {
        const std::size_t cut =
            contents.find(c.first_half_ends_after) + c.first_half_ends_after.size();
        // Every record, and a search that passes over the lines before the last.
        for (const std::string_view answers : {"\nr\n", "1\n山田\n\n\n"}) {
            SCOPED_TRACE(std::string(c.what) + ", answers " + std::string(answers));
            // The file grows once per mount.
            if (!mount(contents, {"--grow-at", std::to_string(cut)})) return;
            const child_process on_disk = run(dir, {"x.csv"}, answers);
            const child_process served = run_served(answers);
            expect_orderly_end(served);
            EXPECT_TRUE(served.out_text == on_disk.out_text) << served.out_text;
        }
    }
}

// A read of the answers that fails (here with EIO) says so, and the answer is what was read
// before it: the run goes on as at the end of the input.
TEST_F(FaultyFileSystem, AnswersThatFailToBeReadAreSaidToFail) {
    write_file(csv, "id,name\n1,Tanaka\n2,Suzuki\n");
    if (!mount("1\nsuzuki\n\n", {"--fail-open", "1", "--fail-at", "2"})) return;
    child_process child = start({"x.csv"}, dir, stream::mounted_file);
    finish(child);
    // The first keyword, then the pager after each of the two records.
    expect_answers_failed(child, run(dir, {"x.csv"}, "1\n"), "Input/output error", 3);
}

}  // namespace
