// The test file system (tests/faulty_fs.cpp) mounted for one test: it serves x.csv from a mount
// point of the test's own, misbehaving as asked, until it is unmounted and its server stopped.
// Needs ROWPEEK_FAULTY_FS, the server's path, or "" when it was not built.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace rowpeek::testing {

// Why the file system cannot be used on this machine; empty when it can.
inline std::string faulty_fs_unavailable() {
    if (std::string_view(ROWPEEK_FAULTY_FS).empty()) {
        return "libfuse3 was not found when building; tools/install-build-deps.sh installs it";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return std::string("/dev/fuse cannot be opened (") + std::strerror(errno) +
               "); a failing file system needs FUSE";
    }
    return {};
}

// Runs `program` with `arguments` and waits for it; its exit status, or -1.
inline int run_tool(const char* program, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(program, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct faulty_mount {
    std::filesystem::path point;  // an empty directory; x.csv appears in it once mounted
    pid_t server = -1;
};

// Unmounts, whatever state the mount is in. False when the server did not end by itself and had
// to be killed.
inline bool unmount_faulty(faulty_mount& m) {
    using namespace std::chrono_literals;
    if (m.server < 0) return true;
    if (run_tool("fusermount3", {"-u", m.point.string()}) != 0) {
        ::umount2(m.point.c_str(), MNT_DETACH);
    }
    // Unmounted, the server ends by itself; one that does not is stopped.
    bool ended = true;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(m.server, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m.server, SIGKILL);
            ::waitpid(m.server, &status, 0);
            ::umount2(m.point.c_str(), MNT_DETACH);
            ended = false;
            break;
        }
        ::usleep(10'000);
    }
    m.server = -1;
    return ended;
}

// Serves `contents` as x.csv under `m.point`, misbehaving as `options` say; the source and the
// server's log go into `dir`. Empty when mounted; otherwise what the server said.
inline std::string mount_faulty(faulty_mount& m, const std::filesystem::path& dir,
                                std::string_view contents,
                                const std::vector<std::string>& options) {
    using namespace std::chrono_literals;
    unmount_faulty(m);
    const std::filesystem::path source = dir / "source.csv";
    const std::filesystem::path log = dir / "faulty_fs.log";
    {
        std::ofstream file(source, std::ios::binary | std::ios::trunc);
        file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!file) throw std::runtime_error("cannot write " + source.string());
    }
    std::vector<std::string> args = {"faulty_fs", source.string(), m.point.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log_path = log.string();
    m.server = ::fork();
    if (m.server < 0) throw std::runtime_error("fork failed");
    if (m.server == 0) {
        const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(ROWPEEK_FAULTY_FS, argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (std::filesystem::exists(m.point / "x.csv", ignored)) return {};
        int status = 0;
        if (::waitpid(m.server, &status, WNOHANG) == m.server) {
            m.server = -1;
            break;
        }
        ::usleep(10'000);
    }
    unmount_faulty(m);
    const std::string said = read_file(log);
    return said.empty() ? std::string("the server said nothing") : said;
}

}  // namespace rowpeek::testing
