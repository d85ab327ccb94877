#include "look_ahead.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

#include "console.h"
#include "csv_records.h"
#include "unicode_tables.h"
#include "utf8.h"

namespace rowpeek {

std::size_t line_start_of(std::string_view lines, std::size_t i) {
    const void* const lf = ::memrchr(lines.data(), '\n', std::min(i, lines.size()));
    return lf == nullptr
               ? 0
               : static_cast<std::size_t>(static_cast<const char*>(lf) - lines.data()) + 1;
}

namespace {

// How many code points a needle set may grow to before looking ahead is not worth it.
constexpr std::size_t MAX_NEEDLES = 8;

// Calls `visit(cp, mapping)` for every non-ASCII character that has an uppercase mapping,
// passing over the ranges that have none.
template <class Visit>
void for_each_mapping(Visit visit) {
    for (char32_t cp = 0x80; cp <= unicode::max_mapped_code_point; ++cp) {
        const auto lead = static_cast<unsigned char>(0xE0 | (cp >> 12));
        if (cp >= 0x3000 && cp <= 0xFFFF && has_no_upper_range(lead)) {
            cp |= 0xFFF;  // on to the next range of 4096
            continue;
        }
        const std::string_view mapped = unicode::upper_mapping(cp);
        if (!mapped.empty()) visit(cp, mapped);
    }
}

std::string utf8_of(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The characters that upper-case into others, looked up from what they become: for each
// character that appears in some mapping, the non-ASCII code points whose mapping contains it,
// as (character, source) pairs in ascending order without duplicates. One pass over the table
// builds it, so that each character of a keyword costs a look-up however long the keyword is.
struct upper_sources {
    std::vector<std::pair<char32_t, char32_t>> pairs;
    // For each ASCII byte, the non-ASCII characters whose upper case ends with it, and those
    // whose upper case starts with it (ſ: S, ß: SS, ﬂ: FL): what else than the byte itself
    // can give it on that side of a special.
    std::array<std::vector<char32_t>, 128> ending_in;
    std::array<std::vector<char32_t>, 128> starting_with;
};

upper_sources make_upper_sources() {
    upper_sources inverse;
    for_each_mapping([&](char32_t cp, std::string_view mapped) {
        const auto first = static_cast<unsigned char>(mapped.front());
        const auto last = static_cast<unsigned char>(mapped.back());
        if (first < 0x80) inverse.starting_with[first].push_back(cp);
        if (last < 0x80) inverse.ending_in[last].push_back(cp);
        const auto* p = reinterpret_cast<const unsigned char*>(mapped.data());
        const auto* const end = p + mapped.size();
        while (p < end) {
            const decoded_character d = decode_utf8(p, end);
            inverse.pairs.emplace_back(d.cp, cp);
            p += d.length;
        }
    });
    std::sort(inverse.pairs.begin(), inverse.pairs.end());
    inverse.pairs.erase(std::unique(inverse.pairs.begin(), inverse.pairs.end()),
                        inverse.pairs.end());
    return inverse;
}

// The non-ASCII code points whose upper case contains `character`, in ascending order.
std::span<const std::pair<char32_t, char32_t>> sources_of(const upper_sources& inverse,
                                                          char32_t character) {
    const auto [first, last] =
        std::equal_range(inverse.pairs.begin(), inverse.pairs.end(), std::pair(character, U'\0'),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    return {first, last};
}

char32_t code_point_of(std::string_view character) {
    const auto* p = reinterpret_cast<const unsigned char*>(character.data());
    return decode_utf8(p, p + character.size()).cp;
}

// Whether every character whose upper case contains `character` (one character, already
// upper case) has exactly it as its upper case and is as long, and the sources differ in at
// most two values per byte. Then consecutive such characters of a keyword come from
// consecutive characters of the line, and one needle with alternatives covers them all;
// `alternatives` (as many bytes as `character`) gets the second byte of each position.
// `source` is room to spell each source in, kept from call to call.
bool folds_byte_by_byte(const upper_sources& inverse, std::string_view character,
                        char* alternatives, std::string& source) {
    std::copy(character.begin(), character.end(), alternatives);
    auto take = [&](std::string_view from) {
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (from[i] == character[i] || from[i] == alternatives[i]) continue;
            if (alternatives[i] != character[i]) return false;
            alternatives[i] = from[i];
        }
        return true;
    };
    const char32_t self = code_point_of(character);
    for (const auto& [contained, cp] : sources_of(inverse, self)) {
        if (cp == self) continue;
        source.clear();
        append_utf8(source, cp);
        if (source.size() != character.size() || unicode::upper_mapping(cp) != character)
            return false;
        if (!take(source)) return false;
    }
    if (character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z') {
        const char lower = static_cast<char>(character[0] | 0x20);
        return take(std::string_view(&lower, 1));
    }
    return true;
}

// The longest run of characters of `key_upper` that fold byte by byte, as one needle (the
// first of the longest); empty bytes when there is none.
needle longest_folding_run(const upper_sources& inverse, std::string_view key_upper) {
    // Each folding character's alternatives, at its own offset; the best run so far is kept
    // as offsets, since copying it each time it grows would cost its length squared.
    std::string alternatives(key_upper.size(), '\0');
    std::string source;
    std::size_t run_start = 0;
    std::size_t best_start = 0;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < key_upper.size();) {
        const std::size_t length = utf8_length(static_cast<unsigned char>(key_upper[i]));
        const std::string_view character = key_upper.substr(i, length);
        i += length;
        if (!folds_byte_by_byte(inverse, character, alternatives.data() + i - length, source)) {
            run_start = i;
        } else if (i - run_start > best_length) {
            best_start = run_start;
            best_length = i - run_start;
        }
    }
    alternatives.erase(0, best_start);
    alternatives.resize(best_length);
    needle best{std::string(key_upper.substr(best_start, best_length)), false,
                std::move(alternatives)};
    if (best.alternatives == best.bytes) best.alternatives.clear();
    return best;
}

// Searching a needle compares it in full wherever its probes fit, and the text around a long
// keyword can make its probes fit at almost every offset ("abab..." against "ABAB...AA...").
// A line that holds the whole needle holds any piece of it, so only a piece this long is looked
// for, around its rarest byte; the lines it lets through are tested in full anyway, in time
// linear in their length.
constexpr std::size_t MOST_NEEDLE_BYTES = 256;

needle searched_piece(needle whole) {
    if (whole.bytes.size() <= MOST_NEEDLE_BYTES) return whole;
    const std::size_t from =
        std::min(whole.first_probe - std::min(whole.first_probe, MOST_NEEDLE_BYTES / 2),
                 whole.bytes.size() - MOST_NEEDLE_BYTES);
    std::string alternatives;
    if (!whole.alternatives.empty())
        alternatives = whole.alternatives.substr(from, MOST_NEEDLE_BYTES);
    return make_needle(whole.bytes.substr(from, MOST_NEEDLE_BYTES), whole.ascii_letters_either_case,
                       std::move(alternatives));
}

// How long a run of an ASCII keyword's bytes that come only from themselves must be to be
// searched instead of the keyword and the characters that bring in its other bytes: four bytes
// seldom stand together by chance.
constexpr std::size_t RUN_WITHOUT_SPECIALS = 4;

// The longest run (the first of the longest) of bytes of `key_upper`, ASCII in upper case,
// that no other character upper-cases into.
std::string_view longest_run_from_itself(const upper_sources& inverse, std::string_view key_upper) {
    std::size_t run_start = 0;
    std::size_t best_start = 0;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < key_upper.size(); ++i) {
        if (!sources_of(inverse, static_cast<unsigned char>(key_upper[i])).empty()) {
            run_start = i + 1;
        } else if (i + 1 - run_start > best_length) {
            best_start = run_start;
            best_length = i + 1 - run_start;
        }
    }
    return key_upper.substr(best_start, best_length);
}

// Where a keyword needs a byte beside a special, the most characters that may give it there
// (the byte itself, a letter in either case, counts as one) for which needles are made.
constexpr std::size_t NEIGHBOURS_AT_MOST = 3;

// A needle's bytes, and whether its ASCII letters match in either case.
using needle_text = std::pair<std::string, bool>;

// Adds a character that upper-cases into `mapped` as a special, when `mapped` overlaps `key`
// byte for byte somewhere: stands inside the key, or holds it, or its end is the key's start,
// or its start the key's end. A character with no such place cannot give bytes to an
// occurrence of the key in the upper case of any line, and is not looked for: ß (SS) cannot
// help to make YOSHIDA, nor ẙ (Y and a ring above) YOSHIDA's Y, where an O follows. Where the
// key goes on past `mapped`, the character just before it (or after it) in a line that matches
// there gives the key's byte on that side: the byte itself, or one of the few characters whose
// upper case ends (or starts) with it. The needles beside it are the character with each of
// them, on the side with fewer, for every place.
void add_special(look_ahead& ahead, const upper_sources& inverse, std::string_view key,
                 std::string_view mapped, const std::string& character) {
    const auto key_size = static_cast<std::ptrdiff_t>(key.size());
    const auto mapped_size = static_cast<std::ptrdiff_t>(mapped.size());
    auto byte_at = [&](std::ptrdiff_t i) { return key[static_cast<std::size_t>(i)]; };
    // The needles for the characters that may give `byte` just before (or after) this one.
    auto beside = [&](char byte, bool before) {
        const auto& others =
            (before ? inverse.ending_in : inverse.starting_with)[static_cast<unsigned char>(byte)];
        std::vector<needle_text> found;
        if (others.size() + 1 > NEIGHBOURS_AT_MOST) return found;
        found.emplace_back(before ? byte + character : character + byte, true);
        for (const char32_t other : others) {
            const std::string neighbour = utf8_of(other);
            found.emplace_back(before ? neighbour + character : character + neighbour, false);
        }
        return found;
    };
    bool placed = false;
    bool every_place_beside = true;
    std::vector<needle_text> needles;
    // `d` is where the first byte of `mapped` sits in `key`.
    for (std::ptrdiff_t d = 1 - mapped_size; d < key_size; ++d) {
        bool overlaps = true;
        for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(d, 0);
             i < std::min(key_size, d + mapped_size) && overlaps; ++i) {
            overlaps = byte_at(i) == mapped[static_cast<std::size_t>(i - d)];
        }
        if (!overlaps) continue;
        placed = true;
        const std::ptrdiff_t next = d + mapped_size;
        std::vector<needle_text> before =
            d > 0 ? beside(byte_at(d - 1), true) : std::vector<needle_text>{};
        std::vector<needle_text> after =
            next < key_size ? beside(byte_at(next), false) : std::vector<needle_text>{};
        if (before.empty() || (!after.empty() && after.size() < before.size())) before.swap(after);
        if (before.empty()) every_place_beside = false;
        for (needle_text& n : before) {
            if (std::find(needles.begin(), needles.end(), n) == needles.end()) needles.push_back(n);
        }
    }
    if (!placed) return;
    look_ahead::special_state& state = ahead.special_states.emplace_back();
    state.alone = make_needle(character);
    if (!every_place_beside) return;
    for (auto& [bytes, either_case] : needles)
        state.beside.push_back(make_needle(std::move(bytes), either_case));
}

// Adds what a line must contain for its upper case to contain `key_upper`.
bool add_keyword(look_ahead& ahead, const upper_sources& inverse, std::string_view key_upper) {
    if (key_upper.empty()) return false;
    if (is_ascii(key_upper)) {
        // A byte that nothing else upper-cases into comes only from itself (a letter from
        // either case), so a run of such bytes in the keyword stands as it is in any line
        // that matches. Where the run is long enough to let few lines through, it is the
        // needle, and the characters that bring in the keyword's other bytes need no search
        // of their own: in Japanese text, a pass over every block.
        const std::string_view run = longest_run_from_itself(inverse, key_upper);
        if (run.size() >= RUN_WITHOUT_SPECIALS || run.size() == key_upper.size()) {
            ahead.needles.push_back(searched_piece(make_needle(std::string(run), true)));
            return true;
        }
        // Only ASCII characters, or the few others whose upper case is partly ASCII, can
        // become these bytes.
        ahead.needles.push_back(searched_piece(make_needle(std::string(key_upper), true)));
        std::array<bool, 128> in_key{};
        for (const char c : key_upper) in_key[static_cast<unsigned char>(c)] = true;
        for_each_mapping([&](char32_t cp, std::string_view mapped) {
            const bool brings_key_byte = std::any_of(mapped.begin(), mapped.end(), [&](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x80 && in_key[byte];
            });
            if (brings_key_byte) add_special(ahead, inverse, key_upper, mapped, utf8_of(cp));
        });
        return true;
    }
    // Kanji and kana come only from themselves and full-width letters from their two cases,
    // so a run of them is one needle, and the longer it is the fewer lines it lets through.
    needle run = longest_folding_run(inverse, key_upper);
    if (run.bytes.size() >= 3) {
        ahead.needles.push_back(
            searched_piece(make_needle(std::move(run.bytes), false, std::move(run.alternatives))));
        return true;
    }
    // Otherwise any non-ASCII character of the keyword must come from itself or one of its
    // sources; the first with the fewest sources makes the narrowest filter.
    std::string_view best;
    std::size_t best_sources = 0;
    for (std::size_t i = 0; i < key_upper.size();) {
        const auto lead = static_cast<unsigned char>(key_upper[i]);
        const std::size_t length = utf8_length(lead);
        if (lead >= 0x80) {
            const std::string_view character = key_upper.substr(i, length);
            const std::size_t sources = sources_of(inverse, code_point_of(character)).size();
            if (best.empty() || sources < best_sources) {
                best = character;
                best_sources = sources;
            }
        }
        i += length;
    }
    if (best.empty()) return true;
    if (best_sources + 1 > MAX_NEEDLES) return false;
    ahead.needles.push_back(make_needle(std::string(best)));
    for (const auto& [contained, cp] : sources_of(inverse, code_point_of(best)))
        ahead.needles.push_back(make_needle(utf8_of(cp)));
    return true;
}

// The next flagged line at or after `pos`, where `lines` starts; scans only what `memo` does
// not know yet. `scan` returns the offset of the first flagged line in its text, or its size.
template <class Scan>
std::uint64_t next_flagged(scan_memo& memo, std::uint64_t pos, std::string_view lines, Scan scan) {
    if (memo.found && memo.at >= pos) return memo.at;
    if (memo.found || memo.at < pos) memo = scan_memo{pos, false};
    const std::size_t from = static_cast<std::size_t>(memo.at - pos);
    if (from < lines.size()) {
        const std::size_t hit = scan(lines.substr(from));
        memo.found = hit < lines.size() - from;
        memo.at += hit;
    }
    return memo.at;
}

// The start of the record that is open at `end` of `lines` (whole lines, starting with no
// record open): the last line start before `end` with an even number of quotes before it.
std::size_t open_record_start(std::string_view lines, std::size_t end, simd_level level) {
    bool open = true;
    while (end > 0) {
        const std::size_t start = line_start_of(lines, end - 1);
        open ^= count_double_quotes(lines.substr(start, end - start), level) % 2 != 0;
        if (!open) return start;
        end = start;
    }
    return 0;
}

// The line feeds and quotes of the bytes of `lines` from `begin` to `end`, where `lines` starts
// at file offset `pos`: from the strides the last UTF-8 scan counted, where it counted them
// all, and what `count` counts of the partial strides at either end; so never more than two
// strides are counted.
template <class Count>
byte_counts counted_between(const look_ahead& ahead, std::string_view lines, std::uint64_t pos,
                            std::size_t begin, std::size_t end, Count count) {
    const std::string_view stretch = lines.substr(begin, end - begin);
    const std::uint64_t from_offset = pos + begin;
    const std::uint64_t to_offset = pos + end;
    if (from_offset < ahead.counted_from || to_offset > ahead.counted_to) return count(stretch);
    // The first and last stride boundaries in the stretch, as strides from `counted_from`.
    const std::uint64_t first =
        (from_offset - ahead.counted_from + COUNT_STRIDE - 1) / COUNT_STRIDE;
    const std::uint64_t last = (to_offset - ahead.counted_from) / COUNT_STRIDE;
    if (first >= last) return count(stretch);
    auto offset_of = [&](std::uint64_t stride) {
        return static_cast<std::size_t>(ahead.counted_from + stride * COUNT_STRIDE - from_offset);
    };
    const byte_counts head = count(stretch.substr(0, offset_of(first)));
    const byte_counts tail = count(stretch.substr(offset_of(last)));
    const byte_counts& from = ahead.counts_before[static_cast<std::size_t>(first)];
    const byte_counts& to = ahead.counts_before[static_cast<std::size_t>(last)];
    return {head.line_feeds + (to.line_feeds - from.line_feeds) + tail.line_feeds,
            head.double_quotes + (to.double_quotes - from.double_quotes) + tail.double_quotes};
}

byte_counts counts_of(const look_ahead& ahead, std::string_view lines, std::uint64_t pos,
                      std::size_t bytes) {
    return counted_between(ahead, lines, pos, 0, bytes, [&](std::string_view stretch) {
        return count_line_feeds_and_quotes(stretch, ahead.level);
    });
}

// Whether the bytes of `lines` from `begin` to `end` hold an odd number of double quotes, which
// turns whether a record is open: the quotes alone cost less to count than with the line feeds.
bool odd_quotes_between(const look_ahead& ahead, std::string_view lines, std::uint64_t pos,
                        std::size_t begin, std::size_t end) {
    const byte_counts counts =
        counted_between(ahead, lines, pos, begin, end, [&](std::string_view stretch) {
            return byte_counts{0, count_double_quotes(stretch, ahead.level)};
        });
    return counts.double_quotes % 2 != 0;
}

// How many bytes of the first block the needles' probes are ranked by: enough to see which
// bytes fill a column, little enough to cost nothing beside reading the file.
constexpr std::size_t RANKING_SAMPLE = 64 * 1024;

// A special that stands this often in the sample, once in 8 KiB, costs more at each line it
// stops the search at than a slower search for the needles with a byte beside it.
constexpr std::uint32_t COMMON_SPECIAL = RANKING_SAMPLE / (8 * 1024);

// Up to this many needles, a field is tested for each one apart, with the needle made ready
// once, rather than searched for all of them at once.
constexpr std::size_t TESTED_APART = 2;

std::vector<short_needle> short_needles_for(const std::vector<needle>& needles) {
    std::vector<short_needle> ready;
    if (needles.size() > TESTED_APART) return ready;
    for (const needle& n : needles) ready.push_back(make_short_needle(n));
    return ready;
}

// Makes `specials` of the specials' states: each character alone, or its needles with what
// stands beside it.
void choose_specials(look_ahead& ahead) {
    ahead.specials.clear();
    for (const look_ahead::special_state& state : ahead.special_states) {
        if (state.common) {
            ahead.specials.insert(ahead.specials.end(), state.beside.begin(), state.beside.end());
        } else {
            ahead.specials.push_back(state.alone);
        }
    }
    ahead.short_specials = short_needles_for(ahead.specials);
    ahead.specials_to_choose = false;
}

// Chooses the needles' probes by the bytes of the first lines the pass looks through.
void rank_by_file(look_ahead& ahead, std::string_view lines) {
    ahead.ranked_by_file = true;
    byte_frequencies counts{};
    count_bytes(lines.substr(0, RANKING_SAMPLE), counts);
    // A special as common as this in the sample would stop the search too often: the needles
    // with what must stand beside it are searched instead, where it has them. The rarest of
    // its bytes bounds how often the character stands there.
    for (look_ahead::special_state& state : ahead.special_states) {
        std::uint32_t at_most = ~std::uint32_t{0};
        for (const char c : state.alone.bytes)
            at_most = std::min(at_most, counts[static_cast<unsigned char>(c)]);
        state.common = at_most >= COMMON_SPECIAL && !state.beside.empty();
        rank_probes_by(state.alone, counts);
        for (needle& n : state.beside) rank_probes_by(n, counts);
    }
    for (needle& n : ahead.needles) rank_probes_by(n, counts);
    ahead.short_needles = short_needles_for(ahead.needles);
    choose_specials(ahead);
}

// Notes that the search stopped at offset `at` of `lines` (file offset `pos` + `at`) for a
// special: true when a special alone stands there that has now stopped it as often, within a
// sample's worth of the file, as would have shown it common in the first lines. Its needles
// with what stands beside it are then to take its place.
bool special_turned_common(look_ahead& ahead, std::string_view lines, std::uint64_t pos,
                           std::size_t at) {
    const std::string_view here = lines.substr(at);
    for (look_ahead::special_state& state : ahead.special_states) {
        if (state.common || state.beside.empty() || !here.starts_with(state.alone.bytes)) continue;
        const std::uint64_t offset = pos + at;
        if (offset < state.hits_from || offset - state.hits_from >= RANKING_SAMPLE) {
            state.hits_from = offset;
            state.hits = 0;
        }
        if (++state.hits < COMMON_SPECIAL) return false;
        state.common = true;
        ahead.specials_to_choose = true;
        return true;
    }
    return false;
}

// The first offset of `text` where any of `needles` occurs, or `text.size()`: the needles in
// groups the vector search takes at once, each group searched only up to where the groups
// before it found one.
std::size_t find_any(std::string_view text, std::span<const needle> needles, simd_level level) {
    std::size_t first = text.size();
    const std::size_t at_once = needles_at_once(level);
    for (std::size_t k = 0; k < needles.size(); k += at_once) {
        const std::span<const needle> group =
            needles.subspan(k, std::min(at_once, needles.size() - k));
        std::size_t longest = 0;
        for (const needle& n : group) longest = std::max(longest, n.bytes.size());
        // Room for a needle that starts before `first` to end after it.
        const std::string_view before = text.substr(0, first + longest);
        first = std::min(first, find_first_needle(before, group, level));
    }
    return first;
}

// Where keywords found in other columns come this close together, on average over this many,
// finding each one's line and field costs more than cutting every line: the search then walks
// the lines one by one for a stretch, testing only the chosen field of each.
constexpr std::size_t DENSE_CANDIDATES = 16;
constexpr std::size_t DENSE_SPACING = 512;
constexpr std::size_t WALKED_STRETCH = 64 * 1024;

struct walk_result {
    std::size_t at;  // the first line that may match, or where the walk stopped
    bool found;
};

// Whether `field`, which stands in `lines`, holds one of `needles`: tested for each of the
// needles `ready` for it, or else searched for all of them.
bool field_holds(const look_ahead& ahead, std::span<const needle> needles,
                 std::span<const short_needle> ready, std::string_view lines,
                 std::string_view field) {
    if (ready.empty()) return find_any(field, needles, ahead.level) < field.size();
    const auto readable = static_cast<std::size_t>(lines.data() + lines.size() - field.data());
    return std::any_of(ready.begin(), ready.end(), [&](const short_needle& n) {
        return short_text_holds(field, readable, n, ahead.level);
    });
}

// Walks whole records of one line each from `start` (a record starts there) up to `until`,
// cutting each up to the chosen field and looking for the needles in that field alone. Stops
// at the first line that may match or opens a record of several lines.
walk_result walk_lines(const look_ahead& ahead, std::span<const needle> needles,
                       std::span<const short_needle> ready, std::string_view lines,
                       std::size_t start, std::size_t until) {
    std::array<std::size_t, FIELD_TABLE_SIZE> table;
    const std::span<std::size_t> separators(
        table.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(ahead.column + 1, FIELD_TABLE_SIZE)));
    while (start < until) {
        const line_scan scan = scan_line(lines.substr(start), separators, ahead.level);
        if (scan.double_quotes % 2 != 0) return {start, true};
        const std::string_view line = lines.substr(start, scan.length);
        const std::string_view field =
            field_from_separators(line, separators, scan.separators, ahead.column);
        if (!field.empty() && field_holds(ahead, needles, ready, lines, field))
            return {start, true};
        start += scan.length + 1;
    }
    return {start, false};
}

// The number of the field that offset `at` of `lines` lies in, where a record starts at
// `start` and a double quote stands between them, counted up to one past the column: the
// separators before it by the quotes' rules. The byte at `at` is cut with them, since a quote
// there makes a comma just before it separate (a comma there, counted too, is in no field).
std::size_t field_past_quotes(const look_ahead& ahead, std::string_view lines, std::size_t start,
                              std::size_t at) {
    std::array<std::size_t, FIELD_TABLE_SIZE> table;
    const std::span<std::size_t> separators(
        table.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(ahead.column + 1, FIELD_TABLE_SIZE)));
    return find_separators(lines.substr(start, at - start + 1), separators, ahead.level);
}

// The first line at or after `from` in `lines` (whole lines from file offset `pos`, where no
// record is open) that holds a needle the column does not rule out, or `lines.size()`. A
// needle found in a line that starts a record lies in the field its separators number (where
// no double quote stands before it, its commas); in any other field the search goes on past
// it. When the needles are the specials, a special that turns common stops the search at its
// line, so that the needles that replace it are searched from there.
std::size_t first_line_with_needle(look_ahead& ahead, std::span<const needle> needles,
                                   std::span<const short_needle> ready, std::string_view lines,
                                   std::uint64_t pos, std::size_t from, bool specials) {
    std::size_t search = from;
    if (ahead.column == ANY_COLUMN) {
        const std::size_t at = search + find_any(lines.substr(search), needles, ahead.level);
        if (at >= lines.size()) return lines.size();
        if (specials) special_turned_common(ahead, lines, pos, at);
        return line_start_of(lines, at);
    }
    // `known` is a line start up to which the quotes have been counted; their parity says
    // whether a record is open there.
    std::size_t known = from;
    bool open = odd_quotes_between(ahead, lines, pos, 0, from);
    // A record starts at `start`; walks the lines from there while they are to be walked.
    // False when it found a line that may match, at `known`.
    auto walk_from = [&](std::size_t start) {
        const auto until =
            static_cast<std::size_t>(std::min<std::uint64_t>(lines.size(), ahead.walk_until - pos));
        const walk_result walk = walk_lines(ahead, needles, ready, lines, start, until);
        known = search = walk.at;
        return !walk.found;
    };
    if (!open && pos + from < ahead.walk_until && !walk_from(from)) return known;
    for (;;) {
        const std::size_t at = search + find_any(lines.substr(search), needles, ahead.level);
        if (at >= lines.size()) return lines.size();
        const std::size_t start = line_start_of(lines, at);  // `known` or after
        open ^= odd_quotes_between(ahead, lines, pos, known, start);
        known = start;
        if (open || (specials && special_turned_common(ahead, lines, pos, at))) return start;
        // Counting stops one comma past the column: a keyword beyond it is in a later field.
        std::size_t field = count_commas_before_quote(
            lines.substr(start, at - start), lines.size() - start, ahead.column + 1, ahead.level);
        // Files that quote every field put a quote before nearly every keyword.
        if (field == HOLDS_QUOTE) field = field_past_quotes(ahead, lines, start, at);
        // The fields stop at the last a record is cut into, which keeps the rest, commas and all.
        const bool in_column =
            field == ahead.column || (field > ahead.column && ahead.column >= FIELD_TABLE_SIZE);
        if (in_column) return start;
        search = at + 1;
        if (++ahead.passed < DENSE_CANDIDATES) continue;
        const bool dense = pos + at < ahead.passing_from + DENSE_CANDIDATES * DENSE_SPACING;
        ahead.passed = 0;
        ahead.passing_from = pos + search;
        if (!dense) continue;
        ahead.walk_until = pos + start + WALKED_STRETCH;
        if (!walk_from(start)) return known;
    }
}

}  // namespace

look_ahead make_look_ahead(std::span<const std::string_view> keys_upper, simd_level level,
                           std::uint64_t column) {
    look_ahead ahead;
    ahead.level = level;
    ahead.column = column;
    ahead.usable = !keys_upper.empty();
    const upper_sources inverse = make_upper_sources();
    for (const std::string_view key : keys_upper) {
        ahead.usable = ahead.usable && add_keyword(ahead, inverse, key);
    }
    ahead.usable = ahead.usable && ahead.needles.size() <= MAX_NEEDLES;
    choose_specials(ahead);
    return ahead;
}

passable_lines lines_to_pass_over(look_ahead& ahead, std::string_view lines, std::uint64_t pos) {
    if (lines.empty()) return {};
    // Every line up to the first that is not valid UTF-8. The validator's offset is in that
    // line, since a line feed ends every sequence.
    std::uint64_t stop = next_flagged(ahead.bad_utf8, pos, lines, [&](std::string_view l) {
        const std::uint64_t base = pos + static_cast<std::uint64_t>(l.data() - lines.data());
        ahead.counts_before.resize(l.size() / COUNT_STRIDE + 1);
        const block_scan scan = scan_block(l, ahead.counts_before, ahead.level);
        ahead.ascii_from = base;
        ahead.ascii_until = base + scan.first_non_ascii;
        ahead.counted_from = base;
        ahead.counted_to = base + l.size();
        return scan.first_invalid < l.size() ? line_start_of(l, scan.first_invalid) : l.size();
    });
    if (!ahead.ranked_by_file) rank_by_file(ahead, lines);
    if (ahead.specials_to_choose) choose_specials(ahead);
    // The scan of one memo: the first line from the memo's offset on that holds one of
    // `needles` where the column allows.
    auto flagged_by = [&](const std::vector<needle>& needles,
                          const std::vector<short_needle>& ready, bool specials) {
        return [&, specials](std::string_view l) {
            const auto from = static_cast<std::size_t>(l.data() - lines.data());
            return first_line_with_needle(ahead, needles, ready, lines, pos, from, specials) - from;
        };
    };
    // Specials are not ASCII: none can stand where the last scan saw only ASCII.
    if (!ahead.specials.empty() && ahead.ascii_until < stop) {
        stop = std::min(stop, next_flagged(ahead.special, pos, lines,
                                           flagged_by(ahead.specials, ahead.short_specials, true)));
    }
    if (stop > pos) {
        stop = std::min(stop, next_flagged(ahead.needle_hit, pos, lines,
                                           flagged_by(ahead.needles, ahead.short_needles, false)));
    }
    passable_lines pass;
    pass.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(stop - pos, lines.size()));
    byte_counts counts = counts_of(ahead, lines, pos, pass.bytes);
    if (counts.double_quotes % 2 != 0) {
        pass.bytes = open_record_start(lines, pass.bytes, ahead.level);
        counts = counts_of(ahead, lines, pos, pass.bytes);
    }
    pass.line_feeds = counts.line_feeds;
    return pass;
}

}  // namespace rowpeek
