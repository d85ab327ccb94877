#include "csv_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

#include "utf8.h"

namespace rowpeek {

// ---------------------------------------------------------------------------------------------
// Line reader

open_result open_line_reader(line_reader& reader, const std::string& path, simd_level level,
                             std::size_t block_size) {
    close_line_reader(reader);
    reader.buffer.clear();
    reader.line_start = reader.scan_from = reader.data_end = 0;
    reader.next_index = reader.buffer_offset = reader.blocks_read = reader.size_at_open = 0;
    reader.at_eof = reader.shrank = reader.failed = false;
    reader.block_size = block_size == 0 ? 1 : block_size;
    reader.level = level;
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
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        reader.size_at_open = static_cast<std::uint64_t>(st.st_size);
    reader.buffer.resize(reader.block_size);
    return {};
}

void close_line_reader(line_reader& reader) {
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
}

line_reader::~line_reader() {
    close_line_reader(*this);
}

namespace {

enum class fill_result { filled, read_error, out_of_memory };

constexpr std::size_t READ_ALIGNMENT = 64;

// True when the file now ends before the bytes already read from it: it was cut short under
// us. Asking for the last byte read tells, where the size the file reports might not (some
// file systems report none).
bool file_shrank(const line_reader& r) {
    const std::uint64_t read_to = r.buffer_offset + r.data_end;
    char last = 0;
    return read_to > 0 && ::pread(r.fd, &last, 1, static_cast<off_t>(read_to - 1)) == 0;
}

// Moves the unconsumed tail to the front of the buffer, where each byte of the file stands as
// far into its 64 bytes of memory as it does into its 64 bytes of the file. The next read's
// destination is then placed as its source in the page cache is: the kernel's copy runs up to
// five times slower where the destination is 1 to 31 bytes past the source within a page, which
// an aligned destination alone does not rule out.
void place_tail(line_reader& r) {
    const std::size_t tail = r.data_end - r.line_start;
    const std::uint64_t tail_offset = r.buffer_offset + r.line_start;
    const auto address = reinterpret_cast<std::uintptr_t>(r.buffer.data());
    const auto start = static_cast<std::size_t>((tail_offset - address) % READ_ALIGNMENT);
    if (r.line_start == start || start + tail > r.buffer.size()) return;
    std::memmove(r.buffer.data() + start, r.buffer.data() + r.line_start, tail);
    r.buffer_offset = r.buffer_offset + r.line_start - start;
    r.scan_from = r.scan_from - r.line_start + start;
    r.data_end = start + tail;
    r.line_start = start;
}

// Moves the unconsumed tail to the front, grows the buffer when one line fills it, and reads
// once. On a read error errno is kept. When the buffer cannot grow it stays as it was.
fill_result fill(line_reader& r) {
    place_tail(r);
    // Grow only when a line fills most of the buffer, so reads stay large.
    if (r.buffer.size() - r.data_end < (r.block_size + 1) / 2) {
        try {
            // Room for a block after the tail, also once the tail has moved up to 63 bytes on.
            r.buffer.resize(
                std::max(r.buffer.size() * 2, r.data_end + r.block_size + READ_ALIGNMENT));
        } catch (const std::bad_alloc&) {
            return fill_result::out_of_memory;
        } catch (const std::length_error&) {
            return fill_result::out_of_memory;
        }
        // The grown buffer may stand elsewhere.
        place_tail(r);
    }
    // A read that returns nothing is the end only when the next one agrees: another program
    // appending to the file may be between the two halves of a line, and the piece read so
    // far must not be taken for the whole last line.
    int empty_reads = 0;
    for (;;) {
        const ssize_t n = ::read(r.fd, r.buffer.data() + r.data_end, r.buffer.size() - r.data_end);
        if (n > 0) {
            r.data_end += static_cast<std::size_t>(n);
            ++r.blocks_read;
            return fill_result::filled;
        }
        if (n == 0 && ++empty_reads < 2) continue;
        if (n == 0) {
            r.at_eof = true;
            r.shrank = file_shrank(r);
            return fill_result::filled;
        }
        if (errno != EINTR) return fill_result::read_error;
    }
}

physical_line hand_out(line_reader& r, std::size_t begin, std::size_t length, bool check_utf8) {
    physical_line result;
    result.index = r.next_index++;
    result.text = std::string_view(r.buffer.data() + begin, length);
    result.offset = r.buffer_offset + begin;
    result.status = (!check_utf8 || is_valid_utf8(result.text, r.level)) ? line_status::line
                                                                         : line_status::bad_utf8;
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
            if (r.line_start == r.data_end || r.shrank) return {};
            const std::size_t begin = r.line_start;
            r.line_start = r.data_end;
            physical_line last = hand_out(r, begin, r.data_end - begin, check_utf8);
            if (last.status == line_status::bad_utf8 &&
                is_unfinished_sequence(last.text.substr(find_invalid_utf8(last.text, r.level))))
                last.status = line_status::unfinished_character;
            return last;
        }
        const fill_result filled = fill(r);
        if (filled != fill_result::filled) {
            physical_line failure;
            failure.index = r.next_index;
            if (filled == fill_result::read_error) {
                failure.status = line_status::read_error;
                failure.error_number = errno;
            } else {
                failure.status = line_status::out_of_memory;
                failure.text =
                    std::string_view(r.buffer.data() + r.line_start, r.data_end - r.line_start);
            }
            r.failed = true;
            return failure;
        }
    }
}

std::string_view buffered_lines(const line_reader& r) noexcept {
    if (r.fd < 0 || r.failed) return {};
    const char* base = r.buffer.data();
    const char* begin = base + r.line_start;
    const std::size_t length = r.data_end - r.line_start;
    const void* last_lf = ::memrchr(begin, '\n', length);
    if (last_lf == nullptr) return {};
    return {begin, static_cast<std::size_t>(static_cast<const char*>(last_lf) - begin) + 1};
}

void skip_buffered_lines(line_reader& r, std::size_t bytes, std::uint64_t lines) noexcept {
    r.line_start += bytes;
    if (r.scan_from < r.line_start) r.scan_from = r.line_start;
    r.next_index += lines;
}

line_position find_line_not_utf8_ahead(const line_reader& r) noexcept {
    line_position found;
    if (r.fd < 0 || r.failed) return found;
    // Of a file cut short, the piece after the last line feed is never handed out.
    const std::string_view ahead =
        r.shrank ? buffered_lines(r)
                 : std::string_view(r.buffer.data() + r.line_start, r.data_end - r.line_start);
    const std::size_t bad = find_invalid_utf8(ahead, r.level);
    if (bad == ahead.size() || is_unfinished_sequence(ahead.substr(bad))) return found;
    // No sequence holds a line feed, so the fault lies in the line the last one before it ends.
    const std::size_t last_line_feed = ahead.substr(0, bad).rfind('\n');
    const std::size_t line_begin =
        last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    found.found = true;
    found.index =
        r.next_index + count_line_feeds_and_quotes(ahead.substr(0, line_begin), r.level).line_feeds;
    found.offset = next_line_offset(r) + line_begin;
    return found;
}

// ---------------------------------------------------------------------------------------------
// Record assembly

record_assembler make_record_assembler(std::string_view join, simd_level level) {
    record_assembler a;
    a.join = join;
    a.level = level;
    return a;
}

namespace {

// Makes room for the record text to grow to `bytes`, so that the appends after it cannot fail
// half-way; or says which record could not be held.
void make_room(record_assembler& a, std::size_t bytes) {
    if (bytes <= a.line_original.capacity()) return;
    const memory_shortage shortage{shortage_of::record, a.first_line_index, bytes};
    try {
        a.line_original.reserve(bytes);
    } catch (const std::bad_alloc&) {
        throw shortage;
    } catch (const std::length_error&) {
        throw shortage;
    }
}

}  // namespace

bool push_line(record_assembler& a, std::string_view line, std::uint64_t index) {
    if (line.empty() && is_idle(a)) return false;
    const std::size_t join = a.line_original.empty() ? 0 : a.join.size();
    if (is_idle(a)) a.first_line_index = index;
    make_room(a, a.line_original.size() + join + line.size());
    ++a.lines_held;
    if (!a.line_original.empty()) a.line_original += a.join;
    a.line_original += line;
    const bool guusuu = count_double_quotes(line, a.level) % 2 == 0;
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

void line_items(std::string_view line_org, std::vector<std::string_view>& item, simd_level level) {
    separator_table comma;
    // Once the table is full the rest of the text, commas and all, is the last field.
    const std::size_t tt = find_separators(line_org, comma, level);
    item.clear();
    std::size_t from = 0;
    for (std::size_t k = 0; k < tt; ++k) {
        item.push_back(without_quotes(line_org.substr(from, comma[k] - from)));
        from = comma[k] + 1;
    }
    item.push_back(without_quotes(line_org.substr(from)));
}

bool line_item_at(std::string_view line_org, std::size_t n, std::string_view& field,
                  simd_level level) {
    field = {};
    if (n > FIELD_TABLE_SIZE) return false;
    separator_table comma;
    const std::size_t tt =
        find_separators(line_org, std::span(comma).first(std::min(n + 1, comma.size())), level);
    if (tt < n) return false;
    field = field_from_separators(line_org, comma, tt, n);
    return true;
}

}  // namespace rowpeek
