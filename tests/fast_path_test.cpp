// The search pass passes over lines it can prove show nothing, and the byte kernels have vector
// versions. Both must give exactly what the plain line-by-line path gives, wherever the read
// blocks happen to end: inside a CR LF pair, inside a multi-byte character, inside a record.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "kernel_levels.h"
#include "search.h"
#include "test_support.h"
#include "unicode_tables.h"

namespace rowpeek {
namespace {

// Rounds of files of records. The sanitizers and an unoptimised build make each pass many
// times slower, so those builds run fewer.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int RECORD_ROUNDS = 40;
#else
constexpr int RECORD_ROUNDS = 400;
#endif

std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

int memory_file(const std::string& contents) {
    const int fd = ::memfd_create("rowpeek-test", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

struct pass_output {
    std::string screen;
    pass_result result;
};

pass_output run_pass(const run_state& condition, const pass_tuning& tuning,
                     const std::string& answers, bool terminal = false) {
    run_state run = condition;
    console io;
    io.in.fd = memory_file(answers);
    io.out.fd = memory_file("");
    // On a terminal the file's bytes are shown escaped, which the batched paths must not skip.
    io.out.escape_controls = terminal;
    pass_output output;
    output.result = search_pass(run, io, tuning);
    flush(io.out);
    output.screen = read_all(io.out.fd);
    ::close(io.in.fd);
    ::close(io.out.fd);
    return output;
}

// Text for a failure message: UTF-8 as it is, so that kanji stay readable, and every control
// byte and every byte that is never UTF-8 as \xNN.
std::string readable(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c >= 0xF5 || c == 0xC0 || c == 0xC1 || c == '\\') {
            out += testing::visible(std::string_view(&ch, 1));
        } else {
            out += ch;
        }
    }
    return out;
}

// Whether a quick pass ended as the reference did and printed the same bytes. A difference
// names the first byte where the screens part, with some text around it, and keeps the file
// where it can be run again.
::testing::AssertionResult same_pass(const pass_output& fast, const pass_output& reference,
                                     const std::string& csv) {
    std::string why;
    if (fast.screen != reference.screen) {
        const auto [at, ignored] = std::mismatch(fast.screen.begin(), fast.screen.end(),
                                                 reference.screen.begin(), reference.screen.end());
        const auto from = static_cast<std::size_t>(at - fast.screen.begin());
        const std::size_t start = from < 120 ? 0 : from - 120;
        why = "the screens part at byte " + std::to_string(from) + " of " +
              std::to_string(fast.screen.size()) + " (reference " +
              std::to_string(reference.screen.size()) +
              ")\nquick:     " + readable(fast.screen.substr(start, 240)) +
              "\nreference: " + readable(reference.screen.substr(start, 240));
    } else if (fast.result.end != reference.result.end ||
               fast.result.failure.kind != reference.result.failure.kind ||
               fast.result.failure.line_index != reference.result.failure.line_index) {
        why = "the pass ends otherwise: end " + std::to_string(static_cast<int>(fast.result.end)) +
              " against " + std::to_string(static_cast<int>(reference.result.end)) +
              ", failure at line " + std::to_string(fast.result.failure.line_index) + " against " +
              std::to_string(reference.result.failure.line_index);
    } else if (fast.result.unfinished_first_line != reference.result.unfinished_first_line ||
               fast.result.unfinished_lines != reference.result.unfinished_lines) {
        why = "another record is left open: from line " +
              std::to_string(fast.result.unfinished_first_line) + " against " +
              std::to_string(reference.result.unfinished_first_line);
    } else {
        return ::testing::AssertionSuccess();
    }
    const std::string kept = ::testing::TempDir() + "rowpeek-fast-path-mismatch.csv";
    std::ofstream(kept, std::ios::binary) << csv;
    return ::testing::AssertionFailure() << why << "\nthe file is kept in " << kept
                                         << (csv.size() < 3000 ? ":\n" + readable(csv) : "");
}

// Pieces that exercise the dialect and the keyword look-ahead: quotes that open and close
// records, empty lines, CR LF, characters whose upper case is ASCII, and keywords.
const std::vector<std::string> PIECES = {
    "a",  "b",  "z",  "Z",    ",",   ",",      ",",    "\"", "\"", "\n",       "\n", "\n", "\n",
    "\r", " ",  "ß",  "SS",   "ss",  "ı",      "I",    "ﬁ",  "鷹", "司",       "é",  "É",  "ab",
    "zz", "AB", "x",  "\"\"", ",\"", "\",",    "ǰ",    "ﬀ",  "\t", "\xC2\x85", "東", "海", "林",
    "Ｓ", "ｓ", "Ｍ", "ｍ",   "３",  "東海林", "ｓＭ", "ﬃ",  "ǅ",  "Ǆ",        "s"};

std::string random_csv(std::mt19937& rng, bool with_bad_byte, bool long_file = false) {
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    // A long file spans several of the strides the look-ahead counts line feeds in.
    std::uniform_int_distribution<int> length(0, long_file ? 12000 : 600);
    // Sometimes the header spans lines, so the pass has more lines to skip before the data.
    std::string text =
        std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "h0,\"h\n\n1\",h2\r\n" : "h0,h1,h2\n";
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += PIECES[piece(rng)];
    // Past the header, which must stay readable for the pass to run at all.
    const std::size_t header = text.find('\n', text.find("h2")) + 1;
    // A byte that is never UTF-8, a character cut short, a surrogate, an overlong form, a
    // stray continuation byte.
    static const std::vector<std::string> broken = {"\xFF", "\xE6\x97", "\xED\xA0\x80", "\xC0\xAF",
                                                    "\x80"};
    if (with_bad_byte) {
        text.insert(std::max(header, text.size() * 3 / 4), broken[rng() % broken.size()]);
    }
    return text;
}

run_state random_condition(std::mt19937& rng, const std::string& path) {
    static const std::vector<std::string> keywords = {
        "z", "ZZ", "ab", "SS", "ß", "I", "FI", "鷹", "É", "J", "a,b", "\"", "A B", "FF", "鷹司",
        "X", "東海林", "ｓｍ", "ＳＭ", "Ｓ", "海林",
        // ASCII letters beside kanji, and a character whose sources break a run of kanji.
        "東s", "鷹ﬃ司", "ǆ東海"};
    std::uniform_int_distribution<std::size_t> pick(0, keywords.size() - 1);
    std::uniform_int_distribution<int> coin(0, 3);
    run_state run;
    run.filename = path;
    EXPECT_EQ(header_pass(run, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::none);
    run.input_title_no = static_cast<std::uint64_t>(coin(rng)) % 3;
    run.keyw1 = keywords[pick(rng)];
    run.keyw1_upper = to_upper(run.keyw1);
    if (coin(rng) == 0) {
        run.keyw2 = keywords[pick(rng)];
        run.keyw2_upper = to_upper(run.keyw2);
        run.keyw2_yes = true;
        run.key_and = coin(rng) < 2;
    }
    run.d_key = coin(rng) == 0 && coin(rng) == 0;
    return run;
}

TEST(FastPath, SearchPassMatchesLineByLineReading) {
    std::mt19937 rng(20261215);
    std::string dir = ::testing::TempDir() + "rowpeek-fast-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/fast_path.csv";
    const std::vector<std::size_t> block_sizes = {1, 2, 3, 7, 64, 4096, DEFAULT_BLOCK_SIZE};
    const std::vector<simd_level> levels = testing::processor_levels();
    for (int round = 0; round < 400; ++round) {
        const std::string csv = random_csv(rng, round % 10 == 9, round % 8 == 3);
        std::ofstream(path, std::ios::binary) << csv;
        const run_state condition = random_condition(rng, path);
        // The pager is answered "r" once, so later records are held and written in batches.
        const pass_output reference =
            run_pass(condition, {DEFAULT_BLOCK_SIZE, false, simd_level::plain}, "r\n");
        for (const std::size_t block : block_sizes) {
            for (const bool look_ahead : {false, true}) {
                // Each level of the byte kernels the processor runs, in turn.
                const simd_level level =
                    levels[(static_cast<std::size_t>(round) + block) % levels.size()];
                const pass_output fast = run_pass(condition, {block, look_ahead, level}, "r\n");
                SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                             (look_ahead ? ", look-ahead" : "") + ", kernels at level " +
                             testing::level_name(level));
                ASSERT_TRUE(same_pass(fast, reference, csv));
            }
        }
    }
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

// Showing every record cuts and composes each record of one line in one pass over it. It must
// print what cutting with `line_items` and composing prints (the reference pass does exactly
// that), on random records, at every level and wherever the blocks end: records over several
// lines, empty lines, CR LF, quoted fields, more fields than titles and fewer.
TEST(FastPath, ShowingEveryRecordMatchesCuttingAndComposing) {
    std::mt19937 rng(1215);
    rowpeek::testing::TempDir dir;
    const std::vector<std::size_t> block_sizes = {1, 5, 64, 333, 4096, DEFAULT_BLOCK_SIZE};
    for (int round = 0; round < 300; ++round) {
        // Long files are marked in many stretches at once, and a line that is not UTF-8 stops
        // the batch in one of them.
        const std::string csv = random_csv(rng, round % 5 == 4, round % 3 == 1);
        run_state condition;
        condition.filename = dir.write("all.csv", csv);
        ASSERT_EQ(header_pass(condition, detect_simd_level(), STDOUT_FILENO).failure.kind,
                  failure_kind::none);
        condition.d_key = true;
        const pass_output reference =
            run_pass(condition, {DEFAULT_BLOCK_SIZE, false, simd_level::plain}, "r\n");
        for (const simd_level level : testing::processor_levels()) {
            for (const std::size_t block : block_sizes) {
                const pass_output fast = run_pass(condition, {block, true, level}, "r\n");
                SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                             ", level " + testing::level_name(level));
                ASSERT_TRUE(same_pass(fast, reference, csv));
            }
        }
    }
}

// Files of records, as the column-first test of the look-ahead and the matched records composed
// after "r" see them: rows of fields where the keyword, or the rare bytes of it, stands in
// other columns than the chosen one far more often than in it; a chosen column of kanji, ß, ı,
// ligatures, full-width letters and characters whose upper case is ASCII; quoted fields over
// several lines, commas and doubled quotes inside them, records wider and narrower than the
// header, CR LF, long lines, and runs of thousands of lines in which nearly everything matches
// or nearly every line only looks as if it might.

// A keyword as typed, and other spellings of it whose upper case holds the keyword.
struct keyword_case {
    std::string typed;
    std::vector<std::string> spellings;
};

const std::vector<keyword_case> KEYWORDS = {
    // One ASCII byte: rare letters, letters that other characters upper-case into, and the
    // bytes of the dialect itself.
    {"x", {"X"}},
    {"Q", {"q"}},
    {"z", {"Z"}},
    {"s", {"ſ", "S"}},
    {"i", {"ı", "I"}},
    {"k", {"K"}},
    {",", {}},
    {"\"", {}},
    // Longer ASCII, some longer than a vector compares at once, some with a comma or quote.
    {"qux", {"QUX", "qUx"}},
    {"ss", {"ß", "SS", "ſs"}},
    {"fi", {"ﬁ", "FI"}},
    {"ffi", {"ﬃ", "ﬀi", "FFI"}},
    {"jazz", {"JAZZ", "jaZz"}},
    {"zzqxj", {"zzqxǰ", "ZzQxJ"}},
    {"sato", {"ſato", "SaTo"}},  // ſ makes its S; so does ß, whose SS ends where SATO starts
    // Where ı, ſ or ß fill the file, they are looked for with what must stand beside them.
    {"mix", {"mıx", "MıX", "MIX"}},
    {"sm", {"ſm", "ſM", "ßm", "SM"}},
    {"lia", {"lıa", "LıA", "lıẚ", "ﬂıa"}},  // after ı: A, or ẚ, whose upper case starts with A
    {"a,b", {"A,B"}},
    {"x\"y", {"X\"Y"}},
    {"\"\"", {}},
    {"A B", {"a b"}},
    {"xylophone-quartz-0123", {"XYLOPHONE-quartz-0123"}},
    // Not ASCII, or upper-cased into ASCII.
    {"ß", {"SS", "ss", "ſſ"}},
    {"東海林", {}},
    {"鷹司", {}},
    {"海", {}},
    {"ｓｍ", {"ＳＭ", "Ｓｍ"}},
    {"é", {"É"}},
    {"ǆ", {"Ǆ", "ǅ"}},
    {"ı", {"I", "i"}},
    {"ſ", {"s", "S"}},
    {"straße", {"STRASSE", "strasse"}},
    {"東海林xq", {"東海林XQ"}},
};

// What fields are made of besides keywords: plain words, characters that change length or turn
// ASCII when upper-cased, and controls that a terminal gets escaped. A record of ASCII only
// takes its words from the first list, where rare letters stand everywhere.
const std::vector<std::string> ASCII_WORDS = {
    "alpha", "beta",  "Gamma", "ox",  "tokyo", "0123", " ", "-", ".",  "quiz", "zeal",
    "xenon", "Qatar", "fix",   "sss", "x",     "q",    "z", "Z", "\t", "\r"};
const std::vector<std::string> WORDS = {
    "東京", "鷹",         "司",       "林",    "ß",  "Straße", "ı", "İ", "ﬁ",
    "ﬃ",    "Ｓｍｉｔｈ", "ｓ",       "ſ",     "K",  "é",      "É", "ǅ", "ǰ",
    "ŉ",    "３",         "\xC2\x85", "tokyo", "ox", "x",      "Q"};

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// How one run of records is made: percentages of records whose chosen field holds a keyword,
// of other fields holding one or its rare bytes, of records over several lines, of long
// lines, of quoted fields, of records of ASCII only, and of the other words that are
// characters like ı, which the look-ahead then looks for with what stands beside them.
struct run_kind {
    int hits;
    int decoys;
    int multi_line;
    int long_lines;
    int quoted;
    int ascii;
    int specials = 0;
};

const std::vector<run_kind> RUN_KINDS = {
    {15, 40, 10, 10, 20, 50},     // a bit of everything
    {90, 30, 5, 5, 15, 50},       // nearly every record matches
    {2, 95, 3, 15, 10, 50},       // nearly every line holds a keyword's bytes, in another column
    {2, 0, 2, 0, 5, 70},          // lines with nothing to find: the look-ahead's own ground
    {30, 40, 60, 5, 40, 40},      // records over several lines
    {30, 60, 10, 100, 20, 50},    // lines of hundreds of bytes
    {15, 30, 5, 10, 15, 10, 60},  // ı, ſ, ß and the like fill the text, as ı fills Turkish
};

// Words of text where characters like ı are common.
const std::vector<std::string> SPECIAL_WORDS = {"ı", "kırık", "ſ", "ſa", "ß", "ẚ", "ﬂ", "ﬁ", "mı"};

class record_maker {
  public:
    record_maker(std::mt19937& rng, std::vector<const keyword_case*> keys, std::size_t column)
        : rng_(rng), keys_(std::move(keys)), column_(column) {}

    bool chance(int percent) { return number(0, 99) < percent; }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    template <class T>
    const T& any(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(number(0, static_cast<int>(from.size()) - 1))];
    }

    // A keyword as the chosen field may hold it: as typed, in another spelling, or with its
    // ASCII letters in random case.
    std::string hit(const keyword_case& key) {
        if (!key.spellings.empty() && chance(40)) {
            const std::string& spelling = any(key.spellings);
            if (!ascii_ || is_ascii(spelling)) return spelling;
        }
        std::string text = key.typed;
        for (char& c : text) {
            if (std::isalpha(static_cast<unsigned char>(c)) && chance(50)) c ^= 0x20;
        }
        return text;
    }

    // What makes a line a false candidate: a keyword whole, or one of its characters, or all
    // of it but the last character.
    std::string decoy() {
        std::string text = any_decoy(*any(keys_));
        return !ascii_ || is_ascii(text) ? text : any(ASCII_WORDS);
    }
    std::string any_decoy(const keyword_case& key) {
        switch (number(0, 3)) {
            case 0:
                return hit(key);
            case 1: {
                std::size_t end = key.typed.size() - 1;
                while (end > 0 && (static_cast<unsigned char>(key.typed[end]) & 0xC0) == 0x80)
                    --end;
                return key.typed.substr(0, end);
            }
            default: {
                std::size_t at =
                    static_cast<std::size_t>(number(0, static_cast<int>(key.typed.size()) - 1));
                while (at > 0 && (static_cast<unsigned char>(key.typed[at]) & 0xC0) == 0x80) --at;
                std::size_t end = at + 1;
                while (end < key.typed.size() &&
                       (static_cast<unsigned char>(key.typed[end]) & 0xC0) == 0x80)
                    ++end;
                return key.typed.substr(at, end - at);
            }
        }
    }

    // The words of one field; `hits` are the keywords it must hold.
    std::vector<std::string> words(bool long_field, std::vector<std::string> hits, bool decoys) {
        const int n = long_field ? number(30, 120) : number(0, 3);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            if (decoys && chance(25)) {
                out.push_back(decoy());
            } else if (!ascii_ && chance(specials_)) {
                out.push_back(any(SPECIAL_WORDS));
            } else {
                out.push_back(any(ascii_ || chance(50) ? ASCII_WORDS : WORDS));
            }
        }
        if (decoys) out.push_back(decoy());
        for (std::string& h : hits) {
            out.insert(out.begin() + number(0, static_cast<int>(out.size())), std::move(h));
        }
        return out;
    }

    // One field: bare, or quoted with commas, doubled quotes and, over several lines, line ends
    // inside.
    std::string field(const std::vector<std::string>& parts, bool quoted, bool multi_line) {
        std::string text;
        if (!quoted) {
            for (const std::string& part : parts) text += part;
            return text;
        }
        static const std::vector<std::string> joins = {"", "", " ", ",", ",", "\"\"", ", "};
        text = "\"";
        for (const std::string& part : parts) {
            text += part;
            if (multi_line && chance(30)) {
                text += chance(30) ? "\r\n" : chance(20) ? "\n\n" : "\n";
            } else {
                text += any(joins);
            }
        }
        return text + "\"";
    }

    // One record, its line end included, for a header of `titles` fields.
    std::string record(const run_kind& kind, std::size_t titles) {
        std::size_t fields = titles;
        if (chance(15))
            fields =
                static_cast<std::size_t>(std::max(1, static_cast<int>(titles) + number(-3, 2)));
        if (chance(2)) fields = static_cast<std::size_t>(number(45, 60));
        ascii_ = chance(kind.ascii);
        specials_ = kind.specials;
        std::vector<std::string> hits;
        if (chance(kind.hits)) {
            // Both keywords now and then, which AND needs; otherwise one of them.
            if (keys_.size() == 2 && chance(50)) {
                for (const keyword_case* key : keys_) hits.push_back(hit(*key));
            } else {
                hits.push_back(hit(*any(keys_)));
            }
        }
        const bool multi_line = chance(kind.multi_line);
        // A long line has hundreds of bytes in the chosen field, or in another before or after.
        const bool long_line = chance(kind.long_lines);
        const auto long_field = static_cast<std::size_t>(
            chance(50) ? column_ : static_cast<std::size_t>(number(0, static_cast<int>(fields))));
        // Now and then a lone quote ends a bare field, before a comma: one keeps the record on
        // its line, two in one record leave it so, an odd count opens it over the next lines.
        const int lone_quotes = chance(4) ? number(1, 2) : 0;
        std::vector<std::size_t> quote_after;
        for (int i = 0; i < lone_quotes; ++i) {
            quote_after.push_back(
                static_cast<std::size_t>(number(0, static_cast<int>(fields) - 1)));
        }
        // In a wide record most fields stay bare, or a quote would nearly always stand before
        // the last columns.
        const int quoted_fields = fields > 8 ? (chance(50) ? 0 : kind.quoted / 8) : kind.quoted;
        std::string text;
        for (std::size_t i = 0; i < fields; ++i) {
            if (i > 0) text += ',';
            const bool chosen = i == column_;
            const bool quoted = chance(multi_line ? 60 : quoted_fields);
            text += field(
                words(long_line && i == long_field, chosen ? hits : std::vector<std::string>{},
                      chance(chosen ? kind.decoys / 4 : kind.decoys)),
                quoted, multi_line && quoted);
            for (const std::size_t at : quote_after) {
                if (at == i && !quoted) text += '"';
            }
        }
        // A hit past the last field of a short record is in no field at all.
        if (fields <= column_ && !hits.empty() && chance(50)) text += "," + hits.front();
        text += chance(20) ? "\r\n" : "\n";
        if (chance(5)) text += chance(50) ? "\n" : "\r\n";
        return text;
    }

  private:
    std::mt19937& rng_;
    std::vector<const keyword_case*> keys_;
    std::size_t column_;
    bool ascii_ = false;  // the record being made holds ASCII only, keywords aside
    int specials_ = 0;    // percentage of its other words taken from SPECIAL_WORDS
};

// One round: a file of records, and the search condition and pager answers to run it with.
struct record_round {
    std::string csv;
    run_state condition;  // all but the file name and the header's part
    std::string answers;
    bool terminal = false;
};

record_round random_record_round(std::mt19937& rng, bool long_file) {
    record_round round;
    // The header: sometimes wider than the 51 fields a record is cut into, so that the last
    // column holds the rest of the line, commas and all; sometimes over two lines; sometimes
    // with a title too long for its label to be copied in one move, or even in two.
    static const std::vector<std::size_t> widths = {1, 2, 3, 3, 4, 7, 52};
    std::uniform_int_distribution<std::size_t> width_pick(0, widths.size() - 1);
    const std::size_t titles = widths[width_pick(rng)];
    const auto long_title = rng() % 8;
    for (std::size_t i = 0; i < titles; ++i) {
        std::string title = "t" + std::to_string(i);
        if (i == 1 && rng() % 4 == 0) title = "\"t\n1\"";
        if (i + 1 == titles && long_title == 0) title = "フリガナ（全角）の列";
        if (i + 1 == titles && long_title == 1) title = "フリガナ";
        round.csv += (i > 0 ? "," : "") + title;
    }
    round.csv += rng() % 4 == 0 ? "\r\n" : "\n";
    const std::size_t header_end = round.csv.size();
    const std::size_t columns = std::min(titles, FIELD_TABLE_SIZE + 1);
    // The first columns, one past most records' last, and the last of a wide header.
    static const std::vector<std::size_t> column_picks = {0, 1, 2, 6, 50};
    std::size_t column = column_picks[rng() % column_picks.size()];
    if (titles > FIELD_TABLE_SIZE && rng() % 2 == 0) column = FIELD_TABLE_SIZE;
    if (column >= columns) column = columns - 1;

    std::vector<const keyword_case*> keys = {&KEYWORDS[rng() % KEYWORDS.size()]};
    run_state& run = round.condition;
    run.input_title_no = column;
    run.keyw1 = keys[0]->typed;
    if (rng() % 3 == 0) {
        keys.push_back(&KEYWORDS[rng() % KEYWORDS.size()]);
        run.keyw2 = keys[1]->typed;
        run.keyw2_yes = true;
        run.key_and = rng() % 2 == 0;
    }
    run.keyw1_upper = to_upper(run.keyw1);
    run.keyw2_upper = to_upper(run.keyw2);

    record_maker maker(rng, keys, column);
    const int runs = maker.number(1, 4);
    for (int r = 0; r < runs; ++r) {
        const run_kind& kind = maker.any(RUN_KINDS);
        const int records = long_file ? maker.number(300, 1500) : maker.number(1, 15);
        // Wide records make many bytes quickly: a few hundred kilobytes are enough.
        for (int i = 0; i < records && round.csv.size() < 300000; ++i) {
            round.csv += maker.record(kind, titles);
        }
    }
    // The end: without a line feed, inside an open record, or at a byte that is not UTF-8.
    switch (maker.number(0, 9)) {
        case 0:
            if (round.csv.ends_with('\n')) round.csv.pop_back();
            break;
        case 1:
            round.csv += "open,\"record\nthat never closes,x";
            break;
        case 2: {
            // At the start of a line past the header, which must stay readable.
            const auto at = static_cast<std::size_t>(
                maker.number(static_cast<int>(header_end), static_cast<int>(round.csv.size())));
            round.csv.insert(std::max(round.csv.rfind('\n', at - 1) + 1, header_end), "\xFF");
            break;
        }
        default:
            break;
    }

    // The pager: "r" at once, a few other answers first, "c" at some record, or only answers
    // that go on (the typed ones, then the end of the input). A long file is cancelled never,
    // so that its records are all read.
    static const std::vector<std::string> answers = {
        "r\n", "r\n", "r\n", "\nr\n", "\n\nx\nr\n", "R\n\n\nr\n", "\n\n\n", "c\n", "\n\nc\n"};
    round.answers = answers[rng() % (answers.size() - (long_file ? 2 : 0))];
    round.terminal = rng() % 6 == 0;
    return round;
}
TEST(FastPath, SearchingRecordsMatchesLineByLineReading) {
    std::mt19937 rng(20260301);
    rowpeek::testing::TempDir dir;
    const std::vector<std::size_t> block_sizes = {1, 2, 3, 7, 64, 4096, DEFAULT_BLOCK_SIZE};
    const std::vector<simd_level> levels = testing::processor_levels();
    for (int round = 0; round < RECORD_ROUNDS; ++round) {
        // Some files run to thousands of lines, across many of the look-ahead's strides.
        record_round made = random_record_round(rng, round % 10 == 7);
        run_state& condition = made.condition;
        const run_state asked = condition;
        condition.filename = dir.write("records.csv", made.csv);
        ASSERT_EQ(header_pass(condition, detect_simd_level(), STDOUT_FILENO).failure.kind,
                  failure_kind::none)
            << readable(made.csv.substr(0, 200));
        ASSERT_LT(condition.input_title_no, condition.item_suu);
        const pass_output reference = run_pass(
            condition, {DEFAULT_BLOCK_SIZE, false, simd_level::plain}, made.answers, made.terminal);
        for (const std::size_t block : block_sizes) {
            for (std::size_t l = 0; l <= levels.size(); ++l) {
                // Every level with the look-ahead, and the line-by-line pass at one of them.
                const bool look_ahead = l < levels.size();
                const simd_level level =
                    levels[look_ahead ? l
                                      : (static_cast<std::size_t>(round) + block) % levels.size()];
                const pass_output fast =
                    run_pass(condition, {block, look_ahead, level}, made.answers, made.terminal);
                SCOPED_TRACE(
                    "round " + std::to_string(round) + ", block " + std::to_string(block) +
                    (look_ahead ? ", look-ahead" : "") + ", level " + testing::level_name(level) +
                    ", column " + std::to_string(asked.input_title_no) + ", keywords \"" +
                    readable(asked.keyw1) + "\" \"" + readable(asked.keyw2) + "\"" +
                    (asked.keyw2_yes ? (asked.key_and ? " AND" : " OR") : "") + ", answers \"" +
                    readable(made.answers) + "\"" + (made.terminal ? ", terminal" : ""));
                ASSERT_TRUE(same_pass(fast, reference, made.csv));
            }
        }
    }
}

// A write that fails ends the pass as a failed output, wherever it happens: at the end
// message, or when held records are written out after a block was read.
TEST(SearchPass, FailedOutputEndsThePass) {
    rowpeek::testing::TempDir dir;
    run_state run;
    run.filename = dir.write("people.csv", "id,name\n1,tanaka\n2,suzuki\n");
    ASSERT_EQ(header_pass(run, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::none);
    run.input_title_no = 1;
    run.keyw1 = "zz";
    run.keyw1_upper = "ZZ";
    for (const bool held : {false, true}) {
        console io;
        io.out.fd = -1;  // every write fails
        if (held) {
            // Records already held from earlier: written out once the first block is read.
            io.out.hold_lines = true;
            io.out.pending = "held record\n";
        }
        pass_tuning tuning;
        tuning.level = detect_simd_level();
        const pass_result result = search_pass(run, io, tuning);
        EXPECT_EQ(result.end, pass_end::failed) << held;
        EXPECT_EQ(result.failure.kind, failure_kind::output_failed) << held;
    }
}

TEST(FastPath, CharactersPassedOverByTheUpperCaserHaveNoMapping) {
    for (char32_t cp = 0x800; cp <= 0xFFFF; ++cp) {
        const auto lead = static_cast<unsigned char>(0xE0 | (cp >> 12));
        if (!has_no_upper_range(lead) || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
        ASSERT_TRUE(unicode::upper_mapping(cp).empty()) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(FastPath, LineItemAtMatchesLineItems) {
    std::mt19937 rng(3);
    const std::string alphabet = "ab,,\"\" ";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::vector<std::string_view> fields;
    for (int round = 0; round < 20000; ++round) {
        std::string record;
        const int n = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 400 : 40)(rng);
        for (int i = 0; i < n; ++i) record += alphabet[pick(rng)];
        line_items(record, fields, detect_simd_level());
        for (std::size_t k = 0; k <= fields.size() + 1; ++k) {
            std::string_view field;
            const bool found = line_item_at(record, k, field, detect_simd_level());
            ASSERT_EQ(found, k < fields.size()) << record << " field " << k;
            if (found) {
                ASSERT_EQ(field, fields[k]) << record << " field " << k;
            }
        }
    }
}

// A field of ASCII is searched in place for a keyword's needle with its letters in either
// case, exactly where the upper case of the field holds the keyword; bytes that are no letters
// match only themselves, also those one case bit away from a letter.
TEST(FastPath, AsciiFieldHoldsTheNeedleExactlyWhereItsUpperCaseHoldsTheKeyword) {
    const std::vector<std::string> fields = {"",
                                             "e",
                                             "Example.COM",
                                             "exampl",
                                             "xExAmPlEx",
                                             "a-b",
                                             "a_b",
                                             "`",
                                             "@",
                                             "{[}]",
                                             "delivered Late shipped",
                                             "delivered lat",
                                             "priority office, late late payment",
                                             std::string(150, 'x') + "late"};
    const std::vector<std::string> keys = {"E",         "EXAMPLE", "A-B", "@",
                                           "`",         "[",       "{",   "DELIVERED LATE",
                                           "LATE LATE", "LAT",     "A_B", "PRIORITY OFFICE, LATE"};
    for (const simd_level level : testing::processor_levels()) {
        for (const std::string& field : fields) {
            for (const std::string& key : keys) {
                SCOPED_TRACE(field + " / " + key + " / " + testing::level_name(level));
                const needle n = make_needle(key, true);
                EXPECT_EQ(find_first_needle(field, std::span(&n, 1), level) < field.size(),
                          contains(to_upper(field), key));
            }
        }
    }
}

}  // namespace
}  // namespace rowpeek
