// The plain version of every byte kernel: the reference the vector versions are tested
// against, the fallback off x86-64, and the tail of each vector version.
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels_plain.h"

namespace rowpeek::kernels {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

bool is_upper_ascii_letter(char c) {
    return c >= 'A' && c <= 'Z';
}

char other_case(char c) {
    return is_upper_ascii_letter(c) ? static_cast<char>(c | 0x20) : c;
}

}  // namespace

std::size_t invalid_utf8_plain(const unsigned char* const begin, std::size_t n) noexcept {
    const unsigned char* p = begin;
    const unsigned char* const end = begin + n;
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
        bool well_formed = false;
        std::size_t length = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            well_formed = left >= 2 && is_continuation(p[1]);
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            well_formed = left >= 3 && is_continuation(p[1]) && is_continuation(p[2]) &&
                          !(c == 0xE0 && p[1] < 0xA0) &&  // overlong
                          !(c == 0xED && p[1] > 0x9F);    // surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            well_formed = left >= 4 && is_continuation(p[1]) && is_continuation(p[2]) &&
                          is_continuation(p[3]) && !(c == 0xF0 && p[1] < 0x90) &&  // overlong
                          !(c == 0xF4 && p[1] > 0x8F);                             // above U+10FFFF
        }
        // Otherwise a stray continuation byte, C0, C1 or F5..FF.
        if (!well_formed) return static_cast<std::size_t>(p - begin);
        p += length;
    }
    return n;
}

std::size_t non_ascii_plain(const char* const p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & HIGH_BITS) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

byte_counts line_feeds_and_quotes_plain(const char* p, std::size_t n) noexcept {
    byte_counts counts;
    for (std::size_t i = 0; i < n; ++i) {
        counts.line_feeds += (p[i] == '\n');
        counts.double_quotes += (p[i] == '"');
    }
    return counts;
}

std::size_t double_quotes_plain(const char* p, std::size_t n) noexcept {
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < n; ++i) quotes += (p[i] == '"');
    return quotes;
}

namespace {

constexpr std::uint8_t rank_of(unsigned char byte) {
    // English letters by their frequency in text, lower case above upper case.
    constexpr std::uint8_t LETTERS[26] = {215, 115, 160, 170, 230, 130, 130, 190, 205,
                                          40,  90,  175, 150, 205, 210, 125, 30,  195,
                                          200, 220, 155, 100, 130, 40,  125, 30};
    if (byte >= 'a' && byte <= 'z') return LETTERS[byte - 'a'];
    if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(LETTERS[byte - 'A'] / 3);
    if (byte >= '0' && byte <= '9') return 150;
    switch (byte) {
        case ' ':
            return 255;
        case ',':
            return 200;
        case '\n':
            return 150;
        case '"':
        case '.':
        case '-':
            return 120;
        case '\r':
            return 60;
        case 0x80:  // 、 and 。 and the other CJK punctuation: E3 80 xx
            return 130;
        case 0x81:  // hiragana and katakana: E3 81 xx, E3 82 xx, E3 83 xx
        case 0x82:
        case 0x83:
            return 160;
        case 0xBC:  // full-width forms: EF BC xx, EF BD xx
        case 0xBD:
            return 180;
        case 0xE3:  // kana and punctuation
            return 250;
        case 0xEF:  // full-width and half-width forms, as common as kanji in business data
            return 200;
        default:
            break;
    }
    if (byte < 0x20) return byte == '\t' ? 40 : 1;
    if (byte < 0x80) return 50;                    // other punctuation
    if (byte < 0xC0) return 80;                    // continuation bytes
    if (byte >= 0xE4 && byte <= 0xE9) return 200;  // the lead bytes of the common kanji
    if (byte >= 0xC2 && byte <= 0xDF) return 40;
    if (byte >= 0xE0 && byte <= 0xEF) return 30;
    if (byte >= 0xF0 && byte <= 0xF4) return 10;
    return 0;  // never in UTF-8
}

// How common a byte is in the text this program reads, CSV in English or Japanese: 0 for the
// rarest, 255 for the commonest. The vector searches look for a needle's two rarest bytes
// first, so that few positions need the full comparison.
constexpr std::array<std::uint8_t, 256> RANKS = [] {
    std::array<std::uint8_t, 256> ranks{};
    for (int b = 0; b < 256; ++b)
        ranks[static_cast<std::size_t>(b)] = rank_of(static_cast<unsigned char>(b));
    return ranks;
}();

}  // namespace

}  // namespace rowpeek::kernels

namespace rowpeek {

namespace {

// Sets the probes of `n` to the position whose accepted bytes cost least, and the cheapest of
// the rest, as far from the first as equal costs allow. `cost(byte)` is a byte's cost; a
// position that accepts two bytes costs both. A pass over the whole needle: done once per
// needle, so that a long keyword costs nothing extra in each block searched.
template <class Cost>
void choose_probes(needle& n, Cost cost_of_byte) {
    using kernels::accepted_at;
    using kernels::accepted_bytes;
    n.first_probe = 0;
    n.second_probe = 0;
    if (n.bytes.empty()) return;
    auto cost = [&](std::size_t i) {
        const accepted_bytes a = accepted_at(n, i);
        const std::uint64_t first = cost_of_byte(static_cast<unsigned char>(a.first));
        return a.first == a.second ? first
                                   : first + cost_of_byte(static_cast<unsigned char>(a.second));
    };
    const std::size_t size = n.bytes.size();
    std::uint64_t best = cost(0);
    for (std::size_t i = 1; i < size; ++i) {
        const std::uint64_t c = cost(i);
        if (c < best) {
            best = c;
            n.first_probe = i;
        }
    }
    if (size < 2) return;
    auto distance = [&](std::size_t i) {
        return i > n.first_probe ? i - n.first_probe : n.first_probe - i;
    };
    // Two probes in one character filter little more than one, since its bytes come together:
    // where the needle has bytes outside the first probe's character, the second is one of
    // them (for Mı, the M and not the second byte of the ı that fills a Turkish file).
    auto continues = [&](std::size_t i) { return (n.bytes[i] & 0xC0) == 0x80; };
    std::size_t character = n.first_probe;
    while (character > 0 && continues(character)) --character;
    std::size_t character_end = n.first_probe + 1;
    while (character_end < size && continues(character_end)) ++character_end;
    const bool others = character_end - character < size;
    std::uint64_t second_best = ~std::uint64_t{0};
    for (std::size_t i = 0; i < size; ++i) {
        if (i == n.first_probe || (others && i >= character && i < character_end)) continue;
        const std::uint64_t c = cost(i);
        if (c < second_best || (c == second_best && distance(i) > distance(n.second_probe))) {
            second_best = c;
            n.second_probe = i;
        }
    }
}

}  // namespace

needle make_needle(std::string bytes, bool ascii_letters_either_case, std::string alternatives) {
    needle n{std::move(bytes), ascii_letters_either_case, std::move(alternatives)};
    choose_probes(n, [](unsigned char byte) { return kernels::RANKS[byte]; });
    return n;
}

short_needle make_short_needle(const needle& n) {
    short_needle s;
    s.whole = n;
    s.usable = !n.bytes.empty() && n.bytes.size() <= SHORT_NEEDLE_MOST && n.alternatives.empty();
    if (!s.usable) return s;
    const kernels::probe_positions probe = kernels::probes_of(n);
    s.first_at = probe.first;
    s.second_at = probe.second;
    for (std::size_t i = 0; i < n.bytes.size(); ++i) {
        const char b = n.bytes[i];
        const bool either = n.ascii_letters_either_case && b >= 'A' && b <= 'Z';
        s.fold[i] = either ? 0x20 : 0;
        s.folded[i] = static_cast<char>(b | s.fold[i]);
    }
    return s;
}

void rank_probes_by(needle& n, const byte_frequencies& counts) {
    // The count decides; the fixed rank only between bytes the sample holds as often, such as
    // two it does not hold at all.
    choose_probes(n, [&](unsigned char byte) {
        return std::uint64_t{counts[byte]} << 8 | kernels::RANKS[byte];
    });
}

void count_bytes(std::string_view text, byte_frequencies& counts) noexcept {
    // Four tables, so that a run of one byte does not wait on its own count.
    std::array<byte_frequencies, 4> partial{};
    const std::size_t whole = text.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) ++partial[k][static_cast<unsigned char>(text[i + k])];
    }
    for (std::size_t i = whole; i < text.size(); ++i)
        ++partial[0][static_cast<unsigned char>(text[i])];
    for (std::size_t b = 0; b < 256; ++b)
        counts[b] += partial[0][b] + partial[1][b] + partial[2][b] + partial[3][b];
}

}  // namespace rowpeek

namespace rowpeek::kernels {

bool needle_at(const char* p, const needle& n) noexcept {
    const std::string& b = n.bytes;
    if (!n.ascii_letters_either_case && n.alternatives.empty())
        return std::memcmp(p, b.data(), b.size()) == 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (p[i] == b[i]) continue;
        if (n.ascii_letters_either_case && p[i] == other_case(b[i])) continue;
        if (!n.alternatives.empty() && p[i] == n.alternatives[i]) continue;
        return false;
    }
    return true;
}

std::size_t first_needle_plain(const char* p, std::size_t n, std::size_t i,
                               std::span<const needle> needles) noexcept {
    if (needles.size() == 1 && !needles[0].bytes.empty()) {
        // One needle, as in a short field: its first byte is compared before the rest.
        const needle& k = needles[0];
        const accepted_bytes first = accepted_at(k, 0);
        for (; i < n && k.bytes.size() <= n - i; ++i) {
            if ((p[i] == first.first || p[i] == first.second) && needle_at(p + i, k)) return i;
        }
        return n;
    }
    for (; i < n; ++i) {
        for (const needle& k : needles) {
            if (k.bytes.size() <= n - i && needle_at(p + i, k)) return i;
        }
    }
    return n;
}

namespace {

// The high bit of each byte of `word` that is zero, and no other bit.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    constexpr std::uint64_t LOW_SEVEN = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((word & LOW_SEVEN) + LOW_SEVEN) | word | LOW_SEVEN);
}

constexpr std::uint64_t every_byte(char c) {
    return 0x0101010101010101ULL * static_cast<unsigned char>(c);
}

}  // namespace

std::size_t commas_before_quote_plain(const char* p, std::size_t n, std::size_t enough) noexcept {
    std::size_t commas = 0;
    std::size_t i = 0;
    // Whole words while they hold no quote and too few commas to reach `enough`; the word
    // that settles it, and the bytes after the last whole word, one by one.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (zero_bytes(word ^ every_byte('"')) != 0) break;
        // One bit per comma, at the top of its byte: their sum lands in the top byte.
        const auto in_word = static_cast<std::size_t>(
            ((zero_bytes(word ^ every_byte(',')) >> 7) * 0x0101010101010101ULL) >> 56);
        if (commas + in_word >= enough) break;
        commas += in_word;
    }
    for (; i < n && commas < enough; ++i) {
        if (p[i] == '"') return HOLDS_QUOTE;
        commas += p[i] == ',';
    }
    return commas;
}

bool separators_plain(separator_scan& shared, const char* bytes, std::size_t n, std::size_t i) {
    separator_scan scan = shared;
    bool table_open = true;
    for (; i < n && table_open; ++i) {
        if (bytes[i] != ',') continue;
        const bool follows = i + 1 < n && bytes[i + 1] == '"';
        const bool precedes = i > 0 && bytes[i - 1] == '"';
        table_open = scan.comma_at(i, follows, precedes);
    }
    shared = scan;
    return table_open;
}

line_scan line_plain(separator_scan& shared, const char* bytes, std::size_t n, std::size_t i,
                     std::size_t double_quotes) noexcept {
    separator_scan scan = shared;
    bool table_open = scan.stored < scan.positions.size();
    for (; i < n && bytes[i] != '\n'; ++i) {
        double_quotes += bytes[i] == '"';
        if (bytes[i] != ',' || !table_open) continue;
        const bool follows = i + 1 < n && bytes[i + 1] == '"';
        const bool precedes = i > 0 && bytes[i - 1] == '"';
        table_open = scan.comma_at(i, follows, precedes);
    }
    shared = scan;
    return {i, double_quotes, scan.stored};
}

void mark_records_plain(const char* p, std::size_t size, std::size_t from, std::size_t to,
                        mark_state& state, record_marks& marks) noexcept {
    mark_state st = state;
    for (std::size_t i = from; i < to; ++i) {
        const char c = p[i];
        if (c == '"') {
            st.odd_quotes = !st.odd_quotes;
            st.after_quote = true;
            st.past_last_quote = i + 1;
            continue;
        }
        if (c == ',') {
            // A quote after the comma opens a quoted field, one before it closes one; any
            // other comma separates only outside one.
            const bool follows = i + 1 < size && p[i + 1] == '"';
            if (follows || st.after_quote || !st.in_quotes) {
                marks.separators[marks.separator_count++] = static_cast<std::uint32_t>(i);
                st.in_quotes = follows;
            }
        } else if (c == '\n') {
            if (st.odd_quotes) {
                marks.inner[marks.inner_count++] = static_cast<std::uint32_t>(i);
            } else {
                marks.ends[marks.end_count++] = {static_cast<std::uint32_t>(i),
                                                 static_cast<std::uint32_t>(marks.separator_count)};
                st.in_quotes = false;
            }
        }
        st.after_quote = false;
    }
    state = st;
}

bool short_text_holds_plain(const char* p, std::size_t size, const short_needle& n) noexcept {
    const std::size_t length = n.whole.bytes.size();
    for (std::size_t at = 0; length <= size && at <= size - length; ++at) {
        std::size_t i = 0;
        while (i < length && static_cast<char>(p[at + i] | n.fold[i]) == n.folded[i]) ++i;
        if (i == length) return true;
    }
    return false;
}

}  // namespace rowpeek::kernels
