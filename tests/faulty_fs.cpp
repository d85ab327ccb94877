// A small file system for the tests: it serves one file, x.csv, with the bytes of a file on
// disk, and can be told to misbehave the way a failing disk or a network file system does.
//
//   faulty_fs SOURCE MOUNT_POINT [--fail-open N --fail-at OFFSET] [--short-reads]
//             [--reported-size BYTES] [--grow-at OFFSET] [--read-delay-ms N]
//
// --fail-open N --fail-at OFFSET: on the Nth open of x.csv (counted from 1), reads serve the
//     bytes before OFFSET and a read from OFFSET on fails with EIO.
// --short-reads: each read serves 1 to 7 bytes, varying from read to read.
// --reported-size BYTES: the size the file's attributes report, whatever is served.
// --grow-at OFFSET: the file is the bytes before OFFSET, until a read has met that end; from
//     then on it is the whole source, as if another program appended the rest just then.
// --read-delay-ms N: each read of x.csv waits N milliseconds before it is served, as on a slow
//     disk or a distant network file system.
//
// Reads bypass the kernel's page cache, so each read(2) of the program under test reaches
// this server and sees exactly the short counts and failures above. Runs in the foreground,
// single-threaded, until it is unmounted or gets SIGINT or SIGTERM.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view FILE_PATH = "/x.csv";

struct served_file {
    std::string bytes;
    long long reported_size = -1;  // -1: the size of `bytes`
    std::uint64_t fail_open = 0;   // 0: no read fails
    std::uint64_t fail_at = 0;
    bool short_reads = false;
    std::uint64_t grow_at = UINT64_MAX;  // UINT64_MAX: whole from the start
    std::uint64_t read_delay_ms = 0;
    std::uint64_t opens = 0;
    std::uint64_t reads = 0;
};

served_file& served() {
    return *static_cast<served_file*>(fuse_get_context()->private_data);
}

std::uint64_t size_now(const served_file& f) {
    return std::min<std::uint64_t>(f.bytes.size(), f.grow_at);
}

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    *st = {};
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (path != FILE_PATH) return -ENOENT;
    const served_file& f = served();
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = f.reported_size >= 0 ? f.reported_size : static_cast<off_t>(size_now(f));
    return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, FILE_PATH.data() + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
    if (path != FILE_PATH) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = ++served().opens;
    return 0;
}

int read_file(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    served_file& f = served();
    if (f.read_delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(f.read_delay_ms));
    }
    auto from = static_cast<std::uint64_t>(offset);
    std::uint64_t to = std::min<std::uint64_t>(from + size, size_now(f));
    if (from >= to && f.grow_at != UINT64_MAX) {
        f.grow_at = UINT64_MAX;  // this read meets the end; the next one finds the rest
        return 0;
    }
    if (fi->fh == f.fail_open) {
        if (from >= f.fail_at) return -EIO;
        to = std::min(to, f.fail_at);
    }
    if (from >= to) return 0;
    if (f.short_reads) {
        // 1 to 7 bytes, in an order that does not repeat with the lines of a file.
        const std::uint64_t step = (f.reads++ * 5) % 7 + 1;
        to = std::min(to, from + step);
    }
    std::memcpy(buffer, f.bytes.data() + from, to - from);
    return static_cast<int>(to - from);
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: faulty_fs SOURCE MOUNT_POINT [--fail-open N --fail-at OFFSET] [--short-reads] "
        "[--reported-size BYTES] [--grow-at OFFSET] [--read-delay-ms N]\n",
        stderr);
    std::exit(2);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') usage();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    served_file file;
    std::ifstream source(argv[1], std::ios::binary);
    if (!source) usage();
    file.bytes.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());
    for (int i = 3; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--short-reads") {
            file.short_reads = true;
        } else if (i + 1 < argc && option == "--fail-open") {
            file.fail_open = number(argv[++i]);
        } else if (i + 1 < argc && option == "--fail-at") {
            file.fail_at = number(argv[++i]);
        } else if (i + 1 < argc && option == "--grow-at") {
            file.grow_at = number(argv[++i]);
        } else if (i + 1 < argc && option == "--read-delay-ms") {
            file.read_delay_ms = number(argv[++i]);
        } else if (i + 1 < argc && option == "--reported-size") {
            file.reported_size = static_cast<long long>(number(argv[++i]));
        } else {
            usage();
        }
    }

    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.read = read_file;
    // Foreground and single-threaded, so that the test that started it can stop it.
    std::vector<char*> fuse_argv = {argv[0],
                                    argv[2],
                                    const_cast<char*>("-f"),
                                    const_cast<char*>("-s"),
                                    const_cast<char*>("-o"),
                                    const_cast<char*>("fsname=faulty_fs,attr_timeout=0")};
    return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, &file);
}
