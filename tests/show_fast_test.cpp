// The pieces of the fast show path: the marks of many lines at once, the record composed from
// them, and fields of ASCII tested against a keyword in place. Each is held to what the slow
// path does line by line: `scan_line`, `line_items` with the shown layout, and upper-casing.
#include "show_fast.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "kernel_levels.h"
#include "kernels.h"
#include "test_support.h"

namespace rowpeek {
namespace {

using testing::level_name;
using testing::processor_levels;
using testing::visible;

struct expected_marks {
    std::vector<std::uint32_t> marks;  // of the whole lines before the first with odd quotes
    bool odd_line = false;
};

// The marks line by line with `scan_line`: each line's separators and its line feed, up to
// the first line with odd quotes.
expected_marks marks_line_by_line(std::string_view text) {
    expected_marks expected;
    std::vector<std::size_t> positions(text.size() + 1);
    std::size_t at = 0;
    while (at < text.size()) {
        const line_scan scan = scan_line(text.substr(at), positions, simd_level::plain);
        if (at + scan.length == text.size()) break;  // no line feed: not a whole line
        if (scan.double_quotes % 2 != 0) {
            expected.odd_line = true;
            break;
        }
        for (std::size_t i = 0; i < scan.separators; ++i) {
            expected.marks.push_back(static_cast<std::uint32_t>(at + positions[i]));
        }
        expected.marks.push_back(static_cast<std::uint32_t>(at + scan.length));
        at += scan.length + 1;
    }
    return expected;
}

// The marks `mark_fields` stored up to its last line feed: those of whole lines.
std::vector<std::uint32_t> whole_line_marks(std::string_view text,
                                            const std::vector<std::uint32_t>& marks,
                                            std::size_t stored) {
    while (stored > 0 && text[marks[stored - 1]] != '\n') --stored;
    return {marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(stored)};
}

// Lines that put quotes and commas on both sides of every stretch boundary, quoted fields
// with commas and line feeds in them, CR LF, empty lines, and more separators than a record's
// table holds.
std::vector<std::string> mark_cases() {
    std::vector<std::string> cases = {
        "a,b,c\n",
        "1,\"x,y\",z\n2,\"\",\"\"\n",
        "a,\"b\"\"c,d\",e\r\n\r\n\nf,g\n",
        "\",\",\"\n,\",\"\n",
        "a,b\n\"open,\nstill open\"\nc,d\n",
        "x,\"y\n",
        "no line feed, at the end",
        std::string(200, ',') + "\n" + std::string(70, '"') + "\n",
    };
    for (std::size_t pad = 55; pad < 70; ++pad) {
        const std::string p(pad, 'x');
        cases.push_back(p + ",\"q,r\",s\n" + p + "\",\"a\n" + p + "\"\n");
        cases.push_back(p + "\n\",b,\"\n" + p + ",,\"\"\",\n");
    }
    return cases;
}

TEST(MarkFields, AgreeWithTheLineScanAtEveryLevel) {
    std::vector<std::string> cases = mark_cases();
    // Pieces in every order, for the stretches the cases above do not reach.
    std::mt19937 rng(4242);
    const std::vector<std::string> pieces = {",", "\"", "a", "\n", "\r", ",\"", "\",", "xyz"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, 400)(rng);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        cases.push_back(text);
    }
    for (const std::string& text : cases) {
        const expected_marks expected = marks_line_by_line(text);
        for (const simd_level level : processor_levels()) {
            SCOPED_TRACE(std::string(level_name(level)) + " " + visible(text));
            std::vector<std::uint32_t> marks(text.size() + MARK_STRETCH);
            const marks_found found = mark_fields(text, marks, level);
            EXPECT_EQ(found.odd_line, expected.odd_line);
            EXPECT_EQ(whole_line_marks(text, marks, found.marks), expected.marks);
            if (!found.odd_line) {
                EXPECT_EQ(found.bytes, text.size());
            }
        }
    }
}

// With little room for marks the kernel stops at a stretch boundary, and what it stored is the
// start of what it stores with room enough.
TEST(MarkFields, StopWhereTheMarksRunOut) {
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 40; ++i) t += "a,b,\"c,d\",e,f,g,h,i\n";
        return t;
    }();
    const expected_marks expected = marks_line_by_line(text);
    for (const simd_level level : processor_levels()) {
        SCOPED_TRACE(level_name(level));
        for (const std::size_t room : {std::size_t{0}, MARK_STRETCH - 1, MARK_STRETCH,
                                       MARK_STRETCH + 10, 3 * MARK_STRETCH}) {
            std::vector<std::uint32_t> marks(room);
            const marks_found found = mark_fields(text, marks, level);
            EXPECT_EQ(found.bytes % MARK_STRETCH, 0u);
            EXPECT_LE(found.marks, room);
            EXPECT_FALSE(found.odd_line);
            ASSERT_LE(found.marks, expected.marks.size());
            EXPECT_TRUE(std::equal(marks.begin(),
                                   marks.begin() + static_cast<std::ptrdiff_t>(found.marks),
                                   expected.marks.begin()));
        }
    }
}

// The record composed from the marks of each line is the one the slow path shows from
// `line_items`, and the tested field is `line_item_at`'s.
TEST(ComposeMarkedLine, ShowsWhatTheFieldsOfTheLineShow) {
    const std::vector<std::string> labels = {
        "0 a : ", "1 bb : ", "2 a label longer than any single move of bytes : "};
    std::string packed;
    std::vector<std::size_t> starts;
    for (const std::string& label : labels) {
        starts.push_back(packed.size());
        packed += label;
    }
    starts.push_back(packed.size());
    packed.append(COMPOSE_MOVE, '\0');
    const std::string rule = "-----\n";
    const std::string wide(150, 'w');
    const std::vector<std::string> lines = {
        "x,y,z",
        "\"quoted, with comma\",\"\",\"\"",
        "only one",
        "a,b,c,d,e,f",
        "\r",
        "",
        "a,\"" + wide + "\"," + wide + "\r",
        std::string(60, ',') + "last",
    };
    for (const std::uint64_t chosen : {0u, 2u, 5u, 50u, 51u}) {
        for (const simd_level level : processor_levels()) {
            std::string text;
            for (const std::string& line : lines) text += line + "\n";
            std::vector<std::uint32_t> marks(text.size() + MARK_STRETCH);
            const marks_found found = mark_fields(text, marks, level);
            ASSERT_FALSE(found.odd_line);
            const record_layout layout{packed.data(), starts.data(), labels.size(),
                                       rule,          chosen,        text.data() + text.size()};
            marked_line line;
            for (const std::string& source : lines) {
                SCOPED_TRACE(std::string(level_name(level)) + " " + visible(source) + " chosen " +
                             std::to_string(chosen));
                std::string record(source.size() + packed.size() + 64 + rule.size(), '?');
                char* const end = compose_marked_line(record.data(), text.data(), marks.data(),
                                                      layout, line, level);
                std::string_view cut = source;
                if (cut.ends_with('\r')) cut.remove_suffix(1);
                EXPECT_EQ(line.empty, cut.empty());
                if (cut.empty()) continue;
                std::vector<std::string_view> fields;
                line_items(cut, fields, simd_level::plain);
                std::string shown = "\n";
                for (std::size_t i = 0; i < labels.size(); ++i) {
                    shown += labels[i];
                    if (i < fields.size()) shown += fields[i];
                    shown += '\n';
                }
                shown += rule;
                EXPECT_EQ(visible(std::string_view(record.data(),
                                                   static_cast<std::size_t>(end - record.data()))),
                          visible(shown));
                std::string_view item;
                line_item_at(cut, chosen, item, simd_level::plain);
                EXPECT_EQ(without_quotes(std::string_view(text).substr(
                              line.chosen_start, line.chosen_end - line.chosen_start)),
                          item);
            }
        }
    }
}

// In place, either case, exactly where the upper case of the field holds the keyword; bytes
// that are no letters match only themselves, also those one case bit away from a letter.
TEST(AsciiKey, NeedleInEitherCaseHoldsExactlyWhatTheUpperCaseHolds) {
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

TEST(AsciiKey, AsciiOnlySeesANonAsciiByteAnywhere) {
    for (std::size_t length = 0; length < 20; ++length) {
        std::string text(length, 'a');
        EXPECT_TRUE(ascii_only(text, text.data() + text.size()));
        for (std::size_t i = 0; i < length; ++i) {
            text[i] = '\xE3';
            EXPECT_FALSE(ascii_only(text, text.data() + text.size())) << length << " " << i;
            text[i] = 'a';
        }
        // What lies past the end does not count.
        const std::string longer = text + "\xE3\xE3";
        EXPECT_TRUE(
            ascii_only(std::string_view(longer).substr(0, length), longer.data() + longer.size()));
    }
}

}  // namespace
}  // namespace rowpeek
