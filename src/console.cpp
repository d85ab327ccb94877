#include "console.h"

#include <poll.h>
#include <string.h>  // memmem
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "kernels.h"
#include "unicode_tables.h"
#include "utf8.h"

namespace rowpeek {

// ---------------------------------------------------------------------------------------------
// Output

namespace {

// Writes `text`; records the first failure, after which nothing more is written.
void write_text(output_stream& out, std::string_view text) {
    // Held lines go to a file or a pipe while nobody waits at a prompt: they neither reach the
    // screen nor end its quiet. Anything else may share the terminal with the progress line.
    if (!out.hold_lines) {
        erase_progress(out.progress);
        out.progress.output_came = true;
    }
    if (!text.empty()) out.ends_mid_line = text.back() != '\n';
    std::size_t done = 0;
    while (done < text.size() && out.error_number == 0) {
        const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            out.error_number = errno;
        }
    }
}

// Writes `pending[0, length)` and drops it from `pending`.
void write_out(output_stream& out, std::size_t length) {
    write_text(out, std::string_view(out.pending).substr(0, length));
    out.pending.erase(0, length);
}

// Text printed after held records goes after them: the held text joins `pending` first. Rare,
// since while lines are held records go to the held text.
void settle_held(output_stream& out) {
    if (out.held_size == 0) return;
    out.pending.append(out.held, 0, out.held_size);
    out.held_size = 0;
}

}  // namespace

void print(output_stream& out, std::string_view text) {
    settle_held(out);
    const std::size_t from = out.pending.size();
    out.pending += text;
    print_appended(out, from);
}

void print_appended(output_stream& out, std::size_t from) {
    if (out.held_size > 0) {
        const std::string appended = out.pending.substr(from);
        out.pending.resize(from);
        settle_held(out);
        from = out.pending.size();
        out.pending += appended;
    }
    if (out.hold_lines) {
        if (out.pending.size() >= HOLD_LIMIT) flush(out);
        return;
    }
    const std::size_t last_lf = out.pending.rfind('\n');
    if (last_lf == std::string::npos || last_lf < from) return;
    write_out(out, last_lf + 1);
}

char* held_room(output_stream& out, std::size_t n) {
    if (out.held.size() - out.held_size < n) out.held.resize(out.held_size + n);
    return out.held.data() + out.held_size;
}

bool flush(output_stream& out) {
    if (!out.pending.empty()) write_out(out, out.pending.size());
    if (out.held_size > 0) {
        write_text(out, std::string_view(out.held.data(), out.held_size));
        out.held_size = 0;
    }
    return !output_failed(out);
}

bool prompt(output_stream& out, std::string_view text) {
    settle_held(out);
    out.pending += text;
    return flush(out);
}

void append_escaped(std::string& screen, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            screen += '^';
            screen += static_cast<char>(c ^ 0x40);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            screen += "M-^";
            screen += static_cast<char>((static_cast<unsigned char>(text[i + 1]) - 0x80) ^ 0x40);
            ++i;
        } else {
            screen += static_cast<char>(c);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Progress line

namespace {

constexpr std::string_view PROGRESS_ERASE = "\r\033[K";
constexpr std::string_view PROGRESS_LABEL = "検索中… ";
constexpr std::string_view AMOUNT_UNITS[] = {"kB", "MB", "GB", "TB", "PB", "EB"};

void put(progress_text& text, std::string_view part) noexcept {
    const std::size_t n = std::min(part.size(), PROGRESS_ROOM - text.size);
    std::memcpy(text.bytes + text.size, part.data(), n);
    text.size += n;
}

void put_number(progress_text& text, std::uint64_t n) noexcept {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    put(text, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// "512 B", then one decimal in the largest unit that leaves at least 1: "1.2 GB".
void put_amount(progress_text& text, std::uint64_t bytes) noexcept {
    if (bytes < 1000) {
        put_number(text, bytes);
        put(text, " B");
        return;
    }
    std::uint64_t unit = 1000;
    std::size_t u = 0;
    while (u + 1 < std::size(AMOUNT_UNITS) && bytes / unit >= 1000) {
        unit *= 1000;
        ++u;
    }
    const std::uint64_t tenths = bytes / (unit / 10);
    put_number(text, tenths / 10);
    put(text, ".");
    put_number(text, tenths % 10);
    put(text, " ");
    put(text, AMOUNT_UNITS[u]);
}

// Whole percent of `part` in `whole`, for part <= whole, whole > 0, at any size.
std::uint64_t percent(std::uint64_t part, std::uint64_t whole) noexcept {
    if (part <= UINT64_MAX / 100) return part * 100 / whole;
    return part / (whole / 100);
}

}  // namespace

void append_progress(progress_text& text, std::uint64_t bytes_read,
                     std::uint64_t file_size) noexcept {
    put(text, PROGRESS_LABEL);
    put_amount(text, bytes_read);
    // A size of 0, or one already passed, says nothing about how much is left.
    if (file_size == 0 || bytes_read > file_size) return;
    put(text, " / ");
    put_amount(text, file_size);
    put(text, "（");
    put_number(text, percent(bytes_read, file_size));
    put(text, "%）");
}

std::uint64_t monotonic_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void start_progress(progress_line& progress, std::uint64_t file_size) noexcept {
    progress.file_size = file_size;
    progress.output_came = false;
    if (progress.fd >= 0) progress.quiet_since = monotonic_ns();
}

void update_progress_at(output_stream& out, std::uint64_t bytes_read, std::uint64_t now) noexcept {
    progress_line& p = out.progress;
    if (p.fd < 0) return;
    if (p.output_came) {
        p.output_came = false;
        p.quiet_since = now;
        return;
    }
    if (now - p.quiet_since < PROGRESS_QUIET_NS) return;
    if (p.shown && now - p.drawn_at < PROGRESS_INTERVAL_NS) return;
    // The line is drawn from the start of the screen line: after a prompt on the terminal that
    // no echoed answer ended, that would wipe the prompt out.
    if (out.escape_controls && out.ends_mid_line && !p.answers_echoed) return;
    progress_text text;
    put(text, PROGRESS_ERASE);
    append_progress(text, bytes_read, p.file_size);
    write_all(p.fd, std::string_view(text.bytes, text.size));
    p.shown = true;
    p.drawn_at = now;
}

void erase_progress(progress_line& progress) noexcept {
    if (!progress.shown) return;
    write_all(progress.fd, PROGRESS_ERASE);
    progress.shown = false;
}

// ---------------------------------------------------------------------------------------------
// Input

namespace {

constexpr std::size_t INPUT_CHUNK = 4096;

// Waits until `fd`, set non-blocking by whoever handed it to us, has something to read (or
// has ended or failed, which the next read tells). False when it cannot be waited for.
bool wait_until_readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        if (::poll(&watched, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Says on the notice stream that an answer could not be read, and why.
void notice_failed_read(const input_stream& in, int error_number) {
    try {
        std::string text(PROGRAM_NAME);
        text += ": 注意: 標準入力から回答を読み込めません（";
        text += std::strerror(error_number);
        text += "）。読めたところまでを回答とします\n";
        write_all(in.notice_fd, text);
    } catch (const std::bad_alloc&) {
        // Only the notice is lost; the answer goes on as the text read before the failure.
    }
}

// The next line of `in`, line feed included, or what is left at the end of input.
std::string_view next_input_line(input_stream& in) {
    in.buffer.erase(0, in.start);
    in.start = 0;
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t lf = in.buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            in.start = lf + 1;
            return std::string_view(in.buffer.data(), in.start);
        }
        scanned = in.buffer.size();
        char chunk[INPUT_CHUNK];
        const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
        if (n > 0) {
            in.buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_readable(in.fd))
            continue;
        // The end of input, or a failure: what was read so far is the answer. An input that
        // is not open counts as ended; any other failure is said.
        if (n < 0 && errno != EBADF) notice_failed_read(in, errno);
        in.start = in.buffer.size();
        return in.buffer;
    }
}

}  // namespace

std::string get_input_string(input_stream& in) {
    // The answer so far, for the report: the line once read, or all that arrived of it.
    std::size_t line_bytes = 0;
    try {
        const std::string_view word = next_input_line(in);
        line_bytes = word.size();
        // An answer is one typed line: the plain check needs no set-up.
        if (!is_valid_utf8(word, simd_level::plain)) return {};
        return std::string(trim_white_space(word));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (line_bytes == 0) line_bytes = in.buffer.size() - in.start;
    throw memory_shortage{shortage_of::answer, 0, line_bytes};
}

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to write to
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// The start of the character that ends just before `end`.
const unsigned char* previous_start(const unsigned char* begin, const unsigned char* end) {
    const unsigned char* p = end - 1;
    while (p > begin && end - p < 4 && (*p & 0xC0) == 0x80) --p;
    return p;
}

bool is_white_space_at(const unsigned char* p, const unsigned char* end, std::size_t& length) {
    const decoded_character d = decode_utf8(p, end);
    length = d.length;
    return d.cp <= 0x10FFFF && unicode::is_white_space(d.cp);
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Upper-cases ASCII letters in place, eight bytes at a time. Every byte must be below 0x80.
void upper_ascii_in_place(char* s, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        // The high bit of each byte says "at least 'a'" and "above 'z'"; no carry crosses a
        // byte because every byte is below 0x80.
        const std::uint64_t at_least_a = w + 0x1F1F1F1F1F1F1F1FULL;
        const std::uint64_t above_z = w + 0x0505050505050505ULL;
        const std::uint64_t lower = at_least_a & ~above_z & HIGH_BITS;
        w ^= lower >> 2;
        std::memcpy(s + i, &w, 8);
    }
    for (; i < n; ++i) {
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    std::size_t length = 0;
    while (begin < end && is_white_space_at(begin, end, length)) begin += length;
    while (begin < end) {
        const unsigned char* last = previous_start(begin, end);
        if (!is_white_space_at(last, end, length) || last + length != end) break;
        end = last;
    }
    return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

void append_upper(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        // Fields are short: the plain scan, without a vector set-up.
        const std::size_t ascii =
            find_non_ascii({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)},
                           simd_level::plain);
        if (ascii > 0) {
            const std::size_t at = out.size();
            out.append(reinterpret_cast<const char*>(p), ascii);
            upper_ascii_in_place(out.data() + at, ascii);
            p += ascii;
        }
        // Characters without a mapping (kana, kanji, ...) are copied as one run.
        const unsigned char* unchanged = p;
        while (p < end && *p >= 0x80) {
            if (has_no_upper_range(*p) && end - p >= 3) {
                p += 3;
                continue;
            }
            const decoded_character d = decode_utf8(p, end);
            const std::string_view mapped =
                d.cp <= 0x10FFFF ? unicode::upper_mapping(d.cp) : std::string_view{};
            if (!mapped.empty()) {
                out.append(reinterpret_cast<const char*>(unchanged),
                           static_cast<std::size_t>(p - unchanged));
                out += mapped;
                unchanged = p + d.length;
            }
            p += d.length;
        }
        out.append(reinterpret_cast<const char*>(unchanged),
                   static_cast<std::size_t>(p - unchanged));
    }
}

void append_upper_reference(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const decoded_character d = decode_utf8(p, end);
        const std::string_view mapped =
            d.cp <= 0x10FFFF ? unicode::upper_mapping(d.cp) : std::string_view{};
        if (mapped.empty()) {
            out.append(reinterpret_cast<const char*>(p), d.length);
        } else {
            out += mapped;
        }
        p += d.length;
    }
}

std::string to_upper(std::string_view text) {
    std::string out;
    append_upper(out, text);
    return out;
}

bool contains(std::string_view text, std::string_view part) noexcept {
    // The string_view search looks for the first byte and compares from each one it finds:
    // quickest for the keywords people type, but a long keyword that nearly matches at every
    // offset costs the text's length times its own. glibc's memmem searches needles that long
    // with the Two-Way algorithm, linear in the text and the needle.
    constexpr std::size_t SHORT_PART = 64;
    if (part.size() <= SHORT_PART) return text.find(part) != std::string_view::npos;
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

}  // namespace rowpeek
