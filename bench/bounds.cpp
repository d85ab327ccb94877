// What the work every run must do costs alone, on one file: reading it with read(2) in the
// program's block size, and then, by the first argument,
//
//   read        nothing more;
//   check       the UTF-8 check of its lines, which every line of the search pass must pass;
//   first-pass  the search's first pass over each block: the check, with the line feeds and
//               quotes counted on the way;
//   marks       that pass, and the marks that cut every record into its fields for showing.
//
//   bounds read|check|first-pass|marks FILE
//
// bench/run.sh sets each against the peer the program is measured against: no search can take
// less than the check, and no showing of records less than the marks. The block ends after its
// last line feed; the rest is moved to the front and read on, as the program does, each byte as
// far into its 64 bytes of memory as into its 64 bytes of the file (the kernel copies slower
// otherwise). Prints the bytes read and what the work found; exits 2 on a bad call or a failed
// read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "csv_records.h"
#include "kernels.h"

namespace rowpeek {
namespace {

enum class work { read, check, first_pass, marks };

constexpr std::size_t ALIGNMENT = 64;
// Marked this much at a time, as showing records marks them.
constexpr std::size_t GROUP = 4096;

struct tally {
    std::uint64_t bytes = 0;
    std::uint64_t invalid_blocks = 0;
    std::uint64_t records = 0;
};

// What the work needs from one block to the next.
struct scratch {
    std::vector<byte_counts> counts_before;
    std::vector<std::uint32_t> separators, inner;
    std::vector<record_end> ends;
    mark_state state;
};

void work_on(std::string_view lines, work w, simd_level level, scratch& s, tally& t) {
    if (w == work::read || lines.empty()) return;
    if (w == work::check) {
        t.invalid_blocks += find_invalid_utf8(lines, level) != lines.size();
        return;
    }
    const block_scan scan = scan_block(lines, s.counts_before, level);
    t.invalid_blocks += scan.first_invalid != lines.size();
    if (w != work::marks) return;
    for (std::size_t from = 0; from < lines.size(); from += GROUP) {
        record_marks marks{s.separators.data(), 0, s.ends.data(), 0, s.inner.data(), 0};
        mark_records(lines, from, std::min(from + GROUP, lines.size()), s.state, marks, level);
        t.records += marks.end_count;
    }
}

bool run(const char* path, work w, tally& t) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t block = DEFAULT_BLOCK_SIZE;
    std::vector<char> buffer(2 * block + 2 * ALIGNMENT);
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    char* const base = buffer.data() + (ALIGNMENT - address % ALIGNMENT) % ALIGNMENT;
    const std::size_t room = 2 * block + ALIGNMENT;
    const simd_level level = detect_simd_level();
    scratch s;
    s.counts_before.resize(room / COUNT_STRIDE + 2);
    s.separators.resize(GROUP + MARK_SLACK);
    s.inner.resize(GROUP + MARK_SLACK);
    s.ends.resize(GROUP + MARK_SLACK);
    std::size_t start = 0, end = 0;  // the bytes not yet worked on
    std::uint64_t offset = 0;        // in the file, of `start`
    for (;;) {
        const ssize_t n = ::read(fd, base + end, std::min(block, room - end));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        end += static_cast<std::size_t>(n);
        t.bytes += static_cast<std::uint64_t>(n);
        const std::string_view text(base + start, end - start);
        std::size_t last = text.rfind('\n');
        // At the end of the file, or when one line fills the room, the rest is worked on whole.
        if (n == 0 || (last == std::string_view::npos && room - end < block))
            last = text.size() - 1;
        if (last != std::string_view::npos) {
            work_on(text.substr(0, last + 1), w, level, s, t);
            offset += last + 1;
            const std::size_t tail = text.size() - (last + 1);
            const std::size_t placed = offset % ALIGNMENT;
            std::memmove(base + placed, base + start + last + 1, tail);
            start = placed;
            end = placed + tail;
        }
        if (n == 0) break;
    }
    ::close(fd);
    return true;
}

}  // namespace
}  // namespace rowpeek

int main(int argc, char** argv) {
    using rowpeek::work;
    const std::string_view names[] = {"read", "check", "first-pass", "marks"};
    const work works[] = {work::read, work::check, work::first_pass, work::marks};
    int chosen = -1;
    for (int k = 0; argc == 3 && k < 4; ++k) {
        if (names[k] == argv[1]) chosen = k;
    }
    if (chosen < 0) {
        std::fputs("usage: bounds read|check|first-pass|marks FILE\n", stderr);
        return 2;
    }
    rowpeek::tally t;
    if (!rowpeek::run(argv[2], works[chosen], t)) {
        std::fprintf(stderr, "bounds: %s: %s\n", argv[2], std::strerror(errno));
        return 2;
    }
    std::printf("%llu bytes, %llu records marked, %llu blocks not UTF-8\n",
                static_cast<unsigned long long>(t.bytes),
                static_cast<unsigned long long>(t.records),
                static_cast<unsigned long long>(t.invalid_blocks));
    return 0;
}
