#include "csv_records.h"

#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace rowpeek {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// ---------------------------------------------------------------------------------------------
// Plain versions: the reference for the vector ones, and the fallback off x86-64.

bool utf8_plain(const unsigned char* p, const unsigned char* const end) noexcept {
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

byte_counts count_plain(const char* p, std::size_t n) noexcept {
    byte_counts counts;
    for (std::size_t i = 0; i < n; ++i) {
        counts.line_feeds += (p[i] == '\n');
        counts.double_quotes += (p[i] == '"');
    }
    return counts;
}

inline void add(byte_counts& counts, const byte_counts& more) {
    counts.line_feeds += more.line_feeds;
    counts.double_quotes += more.double_quotes;
}

#if defined(__x86_64__)

// ---------------------------------------------------------------------------------------------
// SSE2

std::uint64_t eq_mask64_sse2(const char* p, char c) noexcept {
    const __m128i needle = _mm_set1_epi8(c);
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        mask |= static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))))
                << (16 * k);
    }
    return mask;
}

byte_counts count_sse2(const char* p, std::size_t n) noexcept {
    byte_counts counts;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        counts.line_feeds += __builtin_popcountll(eq_mask64_sse2(p + i, '\n'));
        counts.double_quotes += __builtin_popcountll(eq_mask64_sse2(p + i, '"'));
    }
    add(counts, count_plain(p + i, n - i));
    return counts;
}

// ---------------------------------------------------------------------------------------------
// AVX2

__attribute__((target("avx2"))) inline std::uint64_t eq_mask64_avx2(const char* p,
                                                                    char c) noexcept {
    const __m256i needle = _mm256_set1_epi8(c);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto l = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle)));
    const auto h = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle)));
    return static_cast<std::uint64_t>(h) << 32 | l;
}

__attribute__((target("avx2,popcnt"))) byte_counts count_avx2(const char* p,
                                                              std::size_t n) noexcept {
    byte_counts counts;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        counts.line_feeds += __builtin_popcountll(eq_mask64_avx2(p + i, '\n'));
        counts.double_quotes += __builtin_popcountll(eq_mask64_avx2(p + i, '"'));
    }
    add(counts, count_plain(p + i, n - i));
    return counts;
}

// UTF-8 validation by table look-ups on nibbles, 32 bytes at a time: each pair of
// neighbouring bytes is classified by three 16-entry tables whose AND is non-zero exactly for
// a forbidden pair; a second check requires continuation bytes where three- and four-byte
// sequences need them.
constexpr std::uint8_t TOO_SHORT = 1 << 0;  // lead byte followed by a lead byte or ASCII
constexpr std::uint8_t TOO_LONG = 1 << 1;   // ASCII followed by a continuation byte
constexpr std::uint8_t OVERLONG_3 = 1 << 2;
constexpr std::uint8_t TOO_LARGE = 1 << 3;
constexpr std::uint8_t SURROGATE = 1 << 4;
constexpr std::uint8_t OVERLONG_2 = 1 << 5;
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;
constexpr std::uint8_t OVERLONG_4 = 1 << 6;
constexpr std::uint8_t TWO_CONTS = 1 << 7;  // two continuation bytes in a row
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

__attribute__((target("avx2"))) inline __m256i table16(std::uint8_t const (&t)[16]) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    return _mm256_broadcastsi128_si256(half);
}

// The 32 bytes that end `n` bytes before the end of `input`, continuing from `previous`.
template <int N>
__attribute__((target("avx2"))) inline __m256i shifted_in(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) bool utf8_avx2(const unsigned char* p, std::size_t n) noexcept {
    static constexpr std::uint8_t first_high[16] = {
        TOO_LONG,
        TOO_LONG,
        TOO_LONG,
        TOO_LONG,
        TOO_LONG,
        TOO_LONG,
        TOO_LONG,
        TOO_LONG,
        TWO_CONTS,
        TWO_CONTS,
        TWO_CONTS,
        TWO_CONTS,
        TOO_SHORT | OVERLONG_2,
        TOO_SHORT,
        TOO_SHORT | OVERLONG_3 | SURROGATE,
        TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
    static constexpr std::uint8_t first_low[16] = {CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
                                                   CARRY | OVERLONG_2,
                                                   CARRY,
                                                   CARRY,
                                                   CARRY | TOO_LARGE,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                                   CARRY | TOO_LARGE | TOO_LARGE_1000};
    static constexpr std::uint8_t second_high[16] = {
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT,
        TOO_SHORT};
    // A sequence that the last three bytes of a block leave open.
    static constexpr std::uint8_t open_at_end[32] = {
        255, 255, 255, 255, 255, 255, 255, 255,      255,      255,     255,
        255, 255, 255, 255, 255, 255, 255, 255,      255,      255,     255,
        255, 255, 255, 255, 255, 255, 255, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

    const __m256i t_first_high = table16(first_high);
    const __m256i t_first_low = table16(first_low);
    const __m256i t_second_high = table16(second_high);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i limits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(open_at_end));

    __m256i error = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    __m256i previous_open = _mm256_setzero_si256();
    auto check = [&](__m256i input) __attribute__((target("avx2"))) {
        if (_mm256_movemask_epi8(input) == 0) {
            // All ASCII: only a sequence left open by the block before can be wrong.
            error = _mm256_or_si256(error, previous_open);
            previous_open = _mm256_setzero_si256();
            previous = input;
            return;
        }
        const __m256i prev1 = shifted_in<1>(input, previous);
        const __m256i special = _mm256_and_si256(
            _mm256_and_si256(
                _mm256_shuffle_epi8(t_first_high,
                                    _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                _mm256_shuffle_epi8(t_first_low, _mm256_and_si256(prev1, nibble))),
            _mm256_shuffle_epi8(t_second_high,
                                _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble)));
        const __m256i third = _mm256_subs_epu8(shifted_in<2>(input, previous),
                                               _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(shifted_in<3>(input, previous),
                                                _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                                       _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
        previous_open = _mm256_subs_epu8(input, limits);
        previous = input;
    };
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    if (i < n) {
        // The zeros after the last bytes act as ASCII, so a sequence cut short shows up.
        alignas(32) unsigned char tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        check(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    error = _mm256_or_si256(error, previous_open);
    return _mm256_testz_si256(error, error) != 0;
}

#endif  // __x86_64__

}  // namespace

simd_level best_simd_level() noexcept {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") ? simd_level::avx2 : simd_level::sse2;
#else
    return simd_level::plain;
#endif
}

bool is_valid_utf8(std::string_view text, simd_level level) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__x86_64__)
    if (level == simd_level::avx2) return utf8_avx2(p, text.size());
#endif
    (void)level;
    return utf8_plain(p, p + text.size());
}

bool is_valid_utf8(std::string_view text) noexcept {
    // Short texts (answers, arguments, lines checked one by one) are not worth the set-up.
    if (text.size() < 64) return is_valid_utf8(text, simd_level::plain);
    return is_valid_utf8(text, best_simd_level());
}

byte_counts count_line_feeds_and_quotes(std::string_view text, simd_level level) noexcept {
    switch (level) {
#if defined(__x86_64__)
        case simd_level::avx2:
            return count_avx2(text.data(), text.size());
        case simd_level::sse2:
            return count_sse2(text.data(), text.size());
#endif
        default:
            return count_plain(text.data(), text.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Line reader

open_result open_line_reader(line_reader& reader, const std::string& path, std::size_t block_size) {
    close_line_reader(reader);
    reader.buffer.clear();
    reader.line_start = reader.scan_from = reader.data_end = 0;
    reader.next_index = reader.buffer_offset = reader.blocks_read = 0;
    reader.at_eof = reader.failed = false;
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

line_reader::~line_reader() {
    close_line_reader(*this);
}

namespace {

enum class fill_result { filled, read_error, out_of_memory };

// Moves the unconsumed tail to the front, grows the buffer when one line fills it, and reads
// once. On a read error errno is kept. When the buffer cannot grow it stays as it was.
fill_result fill(line_reader& r) {
    if (r.line_start > 0) {
        const std::size_t tail = r.data_end - r.line_start;
        std::memmove(r.buffer.data(), r.buffer.data() + r.line_start, tail);
        r.buffer_offset += r.line_start;
        r.scan_from -= r.line_start;
        r.data_end = tail;
        r.line_start = 0;
    }
    // Grow only when a line fills most of the buffer, so reads stay large.
    if (r.buffer.size() - r.data_end < (r.block_size + 1) / 2) {
        try {
            r.buffer.resize(std::max(r.buffer.size() * 2, r.data_end + r.block_size));
        } catch (const std::bad_alloc&) {
            return fill_result::out_of_memory;
        } catch (const std::length_error&) {
            return fill_result::out_of_memory;
        }
    }
    for (;;) {
        const ssize_t n = ::read(r.fd, r.buffer.data() + r.data_end, r.buffer.size() - r.data_end);
        if (n > 0) {
            r.data_end += static_cast<std::size_t>(n);
            ++r.blocks_read;
            return fill_result::filled;
        }
        if (n == 0) {
            r.at_eof = true;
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

// ---------------------------------------------------------------------------------------------
// Record assembly

record_assembler make_record_assembler(std::string_view join) {
    record_assembler a;
    a.join = join;
    return a;
}

std::size_t count_double_quotes(std::string_view line) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    // Sixteen bytes at a time: each match subtracts -1 from its byte lane; the lanes are
    // summed before any can overflow.
    const __m128i quote = _mm_set1_epi8('"');
    while (i + 16 <= line.size()) {
        __m128i lanes = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= line.size(); ++k, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, quote));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < line.size(); ++i) n += (line[i] == '"');
    return n;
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

namespace {

// The separator scan between commas: the table, how many separators it holds, and whether the
// scan is inside a quoted field.
struct separator_scan {
    separator_table& comma;
    std::size_t limit;
    std::size_t tt = 0;
    bool qte_on = false;

    // Applies the rules to a comma whose neighbours are (or are not) double quotes. Rule 1
    // (a quote follows: a quoted field starts) comes before rule 2 (a quote precedes: one
    // ended); otherwise the comma separates only outside a quoted field. Every comma is
    // written to the table and kept only when it separates, so no branch depends on the data.
    // False once the table holds `limit` separators.
    bool comma_at(std::size_t i, bool quote_follows, bool quote_precedes) {
        comma[tt] = i;
        tt += quote_follows | quote_precedes | !qte_on;
        qte_on = quote_follows | (qte_on & !quote_precedes);
        return tt < limit;
    }

    // The commas of one chunk starting at `base`, as bit masks with the quotes beside them.
    bool chunk(std::size_t base, std::uint32_t commas, std::uint32_t follows,
               std::uint32_t precedes) {
        for (; commas != 0; commas &= commas - 1) {
            const int j = __builtin_ctz(commas);
            if (!comma_at(base + static_cast<std::size_t>(j), (follows >> j) & 1,
                          (precedes >> j) & 1))
                return false;
        }
        return true;
    }
};

bool separators_plain(separator_scan& scan, const char* bytes, std::size_t n, std::size_t i) {
    for (; i < n; ++i) {
        if (bytes[i] != ',') continue;
        const bool follows = i + 1 < n && bytes[i + 1] == '"';
        const bool precedes = i > 0 && bytes[i - 1] == '"';
        if (!scan.comma_at(i, follows, precedes)) return false;
    }
    return true;
}

#if defined(__x86_64__)

// Sixteen bytes at a time: the commas, and for each whether a quote stands before or after.
// Returns false once the table is full; `i` is where the bytes left for the plain scan begin.
bool separators_sse2(separator_scan& scan, const char* bytes, std::size_t n, std::size_t& i) {
    const __m128i comma_byte = _mm_set1_epi8(',');
    const __m128i quote_byte = _mm_set1_epi8('"');
    std::uint32_t quote_before = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const auto commas =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma_byte)));
        const auto quotes =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote_byte)));
        const std::uint32_t quote_after = (i + 16 < n && bytes[i + 16] == '"') ? 1 : 0;
        if (!scan.chunk(i, commas, (quotes >> 1) | (quote_after << 15),
                        (quotes << 1) | quote_before))
            return false;
        quote_before = quotes >> 15;
    }
    return true;
}

__attribute__((target("avx2,bmi"))) bool separators_avx2(separator_scan& scan, const char* bytes,
                                                         std::size_t n, std::size_t& i) {
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i quote_byte = _mm256_set1_epi8('"');
    std::uint32_t quote_before = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const auto commas =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, comma_byte)));
        const auto quotes =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote_byte)));
        const std::uint32_t quote_after = (i + 32 < n && bytes[i + 32] == '"') ? 1 : 0;
        if (!scan.chunk(i, commas, (quotes >> 1) | (quote_after << 31),
                        (quotes << 1) | quote_before))
            return false;
        quote_before = quotes >> 31;
    }
    return true;
}

#endif

}  // namespace

std::size_t find_separators(std::string_view line_org, separator_table& comma, std::size_t limit,
                            simd_level level) noexcept {
    separator_scan scan{comma, std::min(limit, FIELD_TABLE_SIZE)};
    if (scan.limit == 0) return 0;
    const char* const bytes = line_org.data();
    const std::size_t n = line_org.size();
    std::size_t i = 0;
    bool go_on = true;
#if defined(__x86_64__)
    if (level == simd_level::avx2) {
        go_on = separators_avx2(scan, bytes, n, i);
    } else if (level == simd_level::sse2) {
        go_on = separators_sse2(scan, bytes, n, i);
    }
#endif
    (void)level;
    if (go_on) separators_plain(scan, bytes, n, i);
    return scan.tt;
}

namespace {

// One pair of surrounding double quotes goes; a lone double quote is kept as it is.
std::string_view without_quotes(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

void line_items(std::string_view line_org, std::vector<std::string_view>& item) {
    separator_table comma;
    // Once the table is full the rest of the text, commas and all, is the last field.
    const std::size_t tt = find_separators(line_org, comma);
    item.clear();
    std::size_t from = 0;
    for (std::size_t k = 0; k < tt; ++k) {
        item.push_back(without_quotes(line_org.substr(from, comma[k] - from)));
        from = comma[k] + 1;
    }
    item.push_back(without_quotes(line_org.substr(from)));
}

bool line_item_at(std::string_view line_org, std::size_t n, std::string_view& field) {
    field = {};
    if (n > FIELD_TABLE_SIZE) return false;
    separator_table comma;
    const std::size_t tt = find_separators(line_org, comma, n + 1);
    if (tt < n) return false;
    const std::size_t from = n == 0 ? 0 : comma[n - 1] + 1;
    const std::size_t to = tt > n ? comma[n] : line_org.size();
    field = without_quotes(line_org.substr(from, to - from));
    return true;
}

}  // namespace rowpeek
