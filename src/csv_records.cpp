#include "csv_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rowpeek {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        // ASCII is the common case: eight bytes at a time while no high bit is set.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & HIGH_BITS) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const std::ptrdiff_t left = end - p;
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || !is_continuation(p[1])) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) ||
                !is_continuation(p[3]))
                return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
            p += 4;
        } else {
            return false;  // stray continuation byte, C0, C1 or F5..FF
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Line reader

open_result open_line_reader(line_reader& reader, const std::string& path, std::size_t block_size) {
    close_line_reader(reader);
    reader = line_reader{};
    reader.block_size = block_size == 0 ? 1 : block_size;
    // O_NONBLOCK keeps open(2) from waiting for a writer on a FIFO; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {open_status::cannot_open, errno};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return {open_status::cannot_open, error};
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return {open_status::not_a_file, 0};
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    reader.fd = fd;
    reader.buffer.resize(reader.block_size);
    return {};
}

void close_line_reader(line_reader& reader) {
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
}

namespace {

// Moves the unconsumed tail to the front, grows the buffer when one line fills it, and reads
// once. Returns false on a read error (errno kept).
bool fill(line_reader& r) {
    if (r.line_start > 0) {
        const std::size_t tail = r.data_end - r.line_start;
        std::memmove(r.buffer.data(), r.buffer.data() + r.line_start, tail);
        r.scan_from -= r.line_start;
        r.data_end = tail;
        r.line_start = 0;
    }
    if (r.buffer.size() - r.data_end < r.block_size) {
        r.buffer.resize(std::max(r.buffer.size() * 2, r.data_end + r.block_size));
    }
    for (;;) {
        const ssize_t n = ::read(r.fd, r.buffer.data() + r.data_end, r.buffer.size() - r.data_end);
        if (n > 0) {
            r.data_end += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            r.at_eof = true;
            return true;
        }
        if (errno != EINTR) return false;
    }
}

physical_line hand_out(line_reader& r, std::size_t begin, std::size_t length, bool check_utf8) {
    physical_line result;
    result.index = r.next_index++;
    result.text = std::string_view(r.buffer.data() + begin, length);
    result.status =
        (!check_utf8 || is_valid_utf8(result.text)) ? line_status::line : line_status::bad_utf8;
    return result;
}

}  // namespace

physical_line read_line(line_reader& r, bool check_utf8) {
    for (;;) {
        if (r.failed || r.fd < 0) return {};
        const char* base = r.buffer.data();
        const void* lf = std::memchr(base + r.scan_from, '\n', r.data_end - r.scan_from);
        if (lf != nullptr) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
            const std::size_t begin = r.line_start;
            std::size_t length = end - begin;
            // A carriage return goes only together with the line feed after it.
            if (length > 0 && base[end - 1] == '\r') --length;
            r.line_start = r.scan_from = end + 1;
            return hand_out(r, begin, length, check_utf8);
        }
        r.scan_from = r.data_end;
        if (r.at_eof) {
            if (r.line_start == r.data_end) return {};
            const std::size_t begin = r.line_start;
            r.line_start = r.data_end;
            return hand_out(r, begin, r.data_end - begin, check_utf8);
        }
        if (!fill(r)) {
            physical_line failure;
            failure.status = line_status::read_error;
            failure.index = r.next_index;
            failure.error_number = errno;
            r.failed = true;
            return failure;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Record assembly

record_assembler make_record_assembler(std::string_view join) {
    record_assembler a;
    a.join = join;
    return a;
}

std::size_t count_double_quotes(std::string_view line) noexcept {
    std::size_t n = 0;
    for (const char c : line) n += (c == '"');
    return n;
}

bool push_line(record_assembler& a, std::string_view line, std::uint64_t index) {
    if (line.empty() && is_idle(a)) return false;
    if (is_idle(a)) a.first_line_index = index;
    ++a.lines_held;
    if (!a.line_original.empty()) a.line_original += a.join;
    a.line_original += line;
    const bool guusuu = count_double_quotes(line) % 2 == 0;
    bool flug_end = false;
    if (!line.empty()) flug_end = (a.yomikomi_suu == 0) ? guusuu : !guusuu;
    if (flug_end) return true;
    if (a.yomikomi_suu < UINT8_MAX) ++a.yomikomi_suu;
    return false;
}

void take_record(record_assembler& a, std::string& record) {
    record.swap(a.line_original);
    a.line_original.clear();
    a.yomikomi_suu = 0;
    a.lines_held = 0;
}

// ---------------------------------------------------------------------------------------------
// Field splitting

void line_items(std::string_view line_org, std::vector<std::string_view>& item) {
    std::array<std::size_t, FIELD_TABLE_SIZE> comma{};
    std::size_t tt = 0;
    bool qte_on = false;
    const std::size_t bytes_len = line_org.size();
    const char* const bytes = line_org.data();
    // Once the table is full the scan stops: the rest of the text is the last field.
    for (std::size_t i = 0; i < bytes_len && tt < FIELD_TABLE_SIZE; ++i) {
        if (bytes[i] != ',') continue;
        if (i + 1 < bytes_len && bytes[i + 1] == '"') {
            comma[tt++] = i;
            qte_on = true;
        } else if (i > 0 && bytes[i - 1] == '"') {
            comma[tt++] = i;
            qte_on = false;
        } else if (!qte_on) {
            comma[tt++] = i;
        }
    }
    item.clear();
    std::size_t from = 0;
    for (std::size_t k = 0; k <= tt; ++k) {
        const std::size_t to = (k < tt) ? comma[k] : bytes_len;
        std::string_view s = line_org.substr(from, to - from);
        // A lone double quote both begins and ends with one; it is kept as it is.
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
        item.push_back(s);
        from = to + 1;
    }
}

}  // namespace rowpeek
