#include "console.h"

#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

#include "csv_records.h"
#include "unicode_tables.h"

namespace rowpeek {

// ---------------------------------------------------------------------------------------------
// Output

namespace {

// Writes `pending[0, length)` and drops it from `pending`; records the first failure.
void write_out(output_stream& out, std::size_t length) {
    std::size_t done = 0;
    while (done < length && out.error_number == 0) {
        const ssize_t n = ::write(out.fd, out.pending.data() + done, length - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            out.error_number = errno;
        }
    }
    out.pending.erase(0, length);
}

}  // namespace

// Held lines are written once this much has gathered, so memory stays bounded.
constexpr std::size_t HOLD_LIMIT = 256 * 1024;

void print(output_stream& out, std::string_view text) {
    const std::size_t from = out.pending.size();
    out.pending += text;
    printed_in_place(out, from);
}

void printed_in_place(output_stream& out, std::size_t from) {
    if (out.hold_lines) {
        if (out.pending.size() >= HOLD_LIMIT) flush(out);
        return;
    }
    const std::size_t last_lf = out.pending.rfind('\n');
    if (last_lf == std::string::npos || last_lf < from) return;
    write_out(out, last_lf + 1);
}

bool flush(output_stream& out) {
    if (!out.pending.empty()) write_out(out, out.pending.size());
    return !output_failed(out);
}

bool prompt(output_stream& out, std::string_view text) {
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
// Input

namespace {

constexpr std::size_t INPUT_CHUNK = 4096;

// The next line of `in`, line feed included, or what is left at the end of input.
std::string_view next_input_line(input_stream& in) {
    if (in.start == in.buffer.size()) {
        in.buffer.clear();
        in.start = 0;
    }
    std::size_t scanned = in.start;
    for (;;) {
        const std::size_t lf = in.buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            const std::string_view line(in.buffer.data() + in.start, lf + 1 - in.start);
            in.start = lf + 1;
            return line;
        }
        scanned = in.buffer.size();
        char chunk[INPUT_CHUNK];
        const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
        if (n > 0) {
            in.buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of input, or a failure: what was read so far is the answer.
        const std::string_view rest(in.buffer.data() + in.start, in.buffer.size() - in.start);
        in.start = in.buffer.size();
        return rest;
    }
}

}  // namespace

std::string get_input_string(input_stream& in) {
    // The answer so far, for the report: the line once read, or all that arrived of it.
    std::size_t line_bytes = 0;
    try {
        const std::string_view word = next_input_line(in);
        line_bytes = word.size();
        if (!is_valid_utf8(word)) return {};
        return std::string(trim_white_space(word));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (line_bytes == 0) line_bytes = in.buffer.size() - in.start;
    throw memory_shortage{shortage_of::answer, 0, line_bytes};
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

struct decoded {
    char32_t cp;
    std::size_t length;
};

// Decodes the character at `p` (valid UTF-8 expected). A byte that does not start a
// well-formed sequence is taken alone, as a code point no table maps, so nothing is read
// past `end`.
decoded decode(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::ptrdiff_t left = end - p;
    if (c < 0x80) return {c, 1};
    if (c >= 0xC2 && c <= 0xDF && left >= 2) return {char32_t(c & 0x1F) << 6 | (p[1] & 0x3F), 2};
    if (c >= 0xE0 && c <= 0xEF && left >= 3)
        return {char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    if (c >= 0xF0 && c <= 0xF4 && left >= 4)
        return {char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                    char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
                4};
    return {0xFFFFFFFF, 1};
}

// The start of the character that ends just before `end`.
const unsigned char* previous_start(const unsigned char* begin, const unsigned char* end) {
    const unsigned char* p = end - 1;
    while (p > begin && end - p < 4 && (*p & 0xC0) == 0x80) --p;
    return p;
}

bool is_white_space_at(const unsigned char* p, const unsigned char* end, std::size_t& length) {
    const decoded d = decode(p, end);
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

// Length of the run of ASCII bytes at the start of [p, end).
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        if (w & HIGH_BITS) break;
        q += 8;
    }
    while (q < end && *q < 0x80) ++q;
    return static_cast<std::size_t>(q - p);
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
        const std::size_t ascii = ascii_run(p, end);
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
            const decoded d = decode(p, end);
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
        const decoded d = decode(p, end);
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

namespace {

bool is_upper_ascii_letter(char c) {
    return c >= 'A' && c <= 'Z';
}

char other_case(char c) {
    return is_upper_ascii_letter(c) ? static_cast<char>(c | 0x20) : c;
}

bool matches_at(const char* p, const needle& n) noexcept {
    const std::string& b = n.bytes;
    if (!n.ascii_letters_either_case) return std::memcmp(p, b.data(), b.size()) == 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (p[i] != b[i] && p[i] != other_case(b[i])) return false;
    }
    return true;
}

// The first match of any of `needles` at or after `i`, or `size` when there is none.
std::size_t find_first_plain(const char* p, std::size_t size, std::size_t i,
                             std::span<const needle> needles) noexcept {
    for (; i < size; ++i) {
        for (const needle& n : needles) {
            if (n.bytes.size() <= size - i && matches_at(p + i, n)) return i;
        }
    }
    return size;
}

#if defined(__x86_64__)

// The candidates are the positions whose first and last byte fit a needle's; each is then
// compared in full. A letter matches in either case when its byte, with the 0x20 bit set,
// equals the lower-case letter; other bytes compare exactly.
struct candidate_test {
    __m256i first, first_fold, last, last_fold;
    std::size_t gap;
};

__attribute__((target("avx2"))) candidate_test prepare(const needle& n) {
    auto fold = [&](char c) { return n.ascii_letters_either_case && is_upper_ascii_letter(c); };
    const char first = n.bytes.front();
    const char last = n.bytes.back();
    return {_mm256_set1_epi8(fold(first) ? static_cast<char>(first | 0x20) : first),
            _mm256_set1_epi8(fold(first) ? 0x20 : 0),
            _mm256_set1_epi8(fold(last) ? static_cast<char>(last | 0x20) : last),
            _mm256_set1_epi8(fold(last) ? 0x20 : 0), n.bytes.size() - 1};
}

__attribute__((target("avx2"))) inline std::uint32_t candidates(const char* p,
                                                                const candidate_test& t) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + t.gap));
    const __m256i hit =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, t.first_fold), t.first),
                         _mm256_cmpeq_epi8(_mm256_or_si256(b, t.last_fold), t.last));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

// The offset in the 32 bytes at `p` where a needle first matches, or 32.
__attribute__((target("avx2,bmi"), noinline)) std::size_t first_match_in_chunk(
    const char* p, std::span<const needle> needles, const candidate_test* tests) noexcept {
    std::size_t best = 32;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        for (std::uint32_t mask = candidates(p, tests[k]); mask != 0; mask &= mask - 1) {
            const auto at = static_cast<std::size_t>(__builtin_ctz(mask));
            if (at >= best) break;
            if (matches_at(p + at, needles[k])) {
                best = at;
                break;
            }
        }
    }
    return best;
}

__attribute__((target("avx2,bmi"))) std::size_t find_first_avx2(
    const char* p, std::size_t size, std::span<const needle> needles) noexcept {
    constexpr std::size_t MOST = 8;
    if (needles.size() > MOST) return find_first_plain(p, size, 0, needles);
    candidate_test tests[MOST];
    std::size_t widest = 0;
    for (std::size_t k = 0; k < needles.size(); ++k) {
        tests[k] = prepare(needles[k]);
        widest = std::max(widest, tests[k].gap);
    }
    std::size_t i = 0;
    // The tight part only asks whether any needle has a candidate in the next 64 bytes; which
    // one matches first is worked out apart, so the compared vectors stay in registers.
    for (; i + widest + 64 <= size; i += 64) {
        std::uint32_t any = 0;
        for (std::size_t k = 0; k < needles.size(); ++k) {
            any |= candidates(p + i, tests[k]) | candidates(p + i + 32, tests[k]);
        }
        if (any == 0) continue;
        for (const std::size_t half : {0, 32}) {
            const std::size_t at = first_match_in_chunk(p + i + half, needles, tests);
            if (at < 32) return i + half + at;
        }
    }
    for (; i + widest + 32 <= size; i += 32) {
        const std::size_t at = first_match_in_chunk(p + i, needles, tests);
        if (at < 32) return i + at;
    }
    return find_first_plain(p, size, i, needles);
}

__attribute__((target("avx2,bmi"))) std::size_t find_non_ascii_avx2(const char* p,
                                                                    std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(a, b)));
        if (high == 0) continue;
        const auto low_half = static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
        return i + (low_half != 0
                        ? __builtin_ctz(low_half)
                        : 32 + __builtin_ctz(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))));
    }
    for (; i < size; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
    }
    return size;
}

#endif

}  // namespace

std::size_t find_non_ascii(std::string_view text, simd_level level) noexcept {
#if defined(__x86_64__)
    if (level == simd_level::avx2) return find_non_ascii_avx2(text.data(), text.size());
#endif
    (void)level;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return ascii_run(p, p + text.size());
}

std::size_t find_first_needle(std::string_view text, std::span<const needle> needles,
                              simd_level level) noexcept {
    for (const needle& n : needles) {
        if (n.bytes.empty()) return 0;
    }
#if defined(__x86_64__)
    if (text.size() >= 64 && level == simd_level::avx2) {
        return find_first_avx2(text.data(), text.size(), needles);
    }
#endif
    (void)level;
    return find_first_plain(text.data(), text.size(), 0, needles);
}

std::size_t find_needle(std::string_view text, const needle& n) noexcept {
    return find_first_needle(text, std::span<const needle>(&n, 1));
}

bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

}  // namespace rowpeek
