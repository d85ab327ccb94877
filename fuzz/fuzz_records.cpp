// Arbitrary bytes through the line reader, the record assembler and the field splitter, and
// the record marks at the processor's level against the plain version. The first input byte
// picks a block size of 1 to 16 bytes, so that CR LF pairs, characters and whole lines
// straddle the ends of a read, the join text, and where the marks part the text (its top three
// bits, in eighths); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv_records.h"
#include "fuzz_support.h"

using fuzz::check;
using namespace rowpeek;

namespace {

// The physical lines of `bytes`, cut apart here without the reader.
std::vector<std::string_view> expected_lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
        const std::size_t lf = bytes.find('\n', from);
        if (lf == std::string_view::npos) {
            // A last line without a line feed is kept as it is, including a CR at its end: "a\r"
            // stays two bytes.
            lines.push_back(bytes.substr(from));
            break;
        }
        std::string_view line = bytes.substr(from, lf - from);
        // At most one CR goes: "a\r\r\n" gives "a\r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // When the bytes end in a line feed the loop stops here, so "a\n" is one line and not a
        // second, empty one.
        from = lf + 1;
    }
    return lines;
}

// The fields must be the record cut at commas, each perhaps with one pair of surrounding
// double quotes removed, and nothing else: put back together they give the record again.
void check_fields(std::string_view record, const std::vector<std::string_view>& fields) {
    check(!fields.empty(), "a field list is never empty");
    check(fields.size() <= FIELD_TABLE_SIZE + 1, "at most 51 fields");
    std::size_t raw_begin = 0;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::string_view f = fields[k];
        // Fields must be views into the record, not copies. This has to hold before the
        // subtraction below, which has meaning only for pointers into the same buffer.
        check(f.data() >= record.data() && f.data() + f.size() <= record.data() + record.size(),
              "a field lies inside its record");
        const auto at = static_cast<std::size_t>(f.data() - record.data());
        // raw_begin and raw_end bound the field with its quotes. For "a",b the first field has at
        // 1 and raw_end 2; quotes are found at 0 and 2, raw_end becomes 3, the comma is there, and
        // raw_begin moves to 4 for the field b.
        std::size_t raw_end = at + f.size();
        if (at == raw_begin) {
            // A field that is a single quote has no pair to remove and stays as it is.
            check(f.size() < 2 || f.front() != '"' || f.back() != '"',
                  "surrounding quotes are removed");
        } else {
            check(at == raw_begin + 1 && record[raw_begin] == '"', "only a quote is dropped first");
            check(raw_end < record.size() && record[raw_end] == '"', "and only a quote at the end");
            ++raw_end;
        }
        if (k + 1 == fields.size()) {
            // Together with the limit of 51 fields, this means that a splitter may not drop what
            // follows the last field it has room for.
            check(raw_end == record.size(), "the last field runs to the end of the record");
        } else {
            check(raw_end < record.size() && record[raw_end] == ',', "fields end at a comma");
            raw_begin = raw_end + 1;
        }
    }
}

// Field `n` alone must be what the whole split gives, for every `n` and one past the end.
void check_field_lookup(std::string_view record, const std::vector<std::string_view>& fields) {
    for (std::size_t n = 0; n <= fields.size(); ++n) {
        // Starts non-empty so that a failed lookup has to clear the view itself to pass.
        std::string_view field = "unset";
        const bool found = line_item_at(record, n, field, detect_simd_level());
        check(found == (n < fields.size()), "a field is found exactly when the record has it");
        // Pointers are compared, not text: in a,a the wrong field would have equal text but
        // another address.
        check(found ? field.data() == fields[n].data() && field.size() == fields[n].size()
                    : field.empty(),
              "a field found alone is the same view as in the whole split");
    }
}

// The record marks of `bytes`, marked in two pieces that part at `cut`.
struct marks_found {
    std::vector<std::uint32_t> separators;
    std::vector<record_end> ends;
    std::vector<std::uint32_t> inner;
};

marks_found mark_all(std::string_view bytes, std::size_t cut, simd_level level) {
    marks_found found;
    found.separators.resize(bytes.size() + MARK_SLACK);
    found.ends.resize(bytes.size() + MARK_SLACK);
    found.inner.resize(bytes.size() + MARK_SLACK);
    record_marks marks{found.separators.data(), 0, found.ends.data(), 0, found.inner.data(), 0};
    mark_state state;
    mark_records(bytes, 0, cut, state, marks, level);
    mark_records(bytes, cut, bytes.size(), state, marks, level);
    found.separators.resize(marks.separator_count);
    found.ends.resize(marks.end_count);
    found.inner.resize(marks.inner_count);
    return found;
}

// The vector version of the record marks, wherever the text is cut, marks what the plain one
// marks.
void check_marks(std::string_view bytes, std::size_t cut) {
    const marks_found plain = mark_all(bytes, cut, simd_level::plain);
    const marks_found vector = mark_all(bytes, cut, detect_simd_level());
    check(vector.separators == plain.separators, "the separators are marked at every level");
    check(vector.inner == plain.inner, "line feeds inside records are marked at every level");
    check(vector.ends.size() == plain.ends.size(), "record ends are marked at every level");
    for (std::size_t k = 0; k < plain.ends.size(); ++k) {
        check(vector.ends[k].at == plain.ends[k].at &&
                  vector.ends[k].separators_before == plain.ends[k].separators_before,
              "and each with the separators before it");
    }
}

std::string joined(const std::vector<std::string>& lines, std::string_view join) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += join;
        text += lines[i];
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t block_size = (data[0] & 0x0F) + 1;
    const std::string_view join = (data[0] & 0x10) ? DATA_JOIN : TITLE_JOIN;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    const std::vector<std::string_view> expected = expected_lines(bytes);

    std::vector<std::string_view> fields;
    line_items(bytes, fields, detect_simd_level());
    check_fields(bytes, fields);
    check_field_lookup(bytes, fields);
    check_marks(bytes, bytes.size() * (data[0] >> 5) / 8);

    const fuzz::memory_file file(bytes);
    line_reader reader;
    check(open_line_reader(reader, file.path(), detect_simd_level(), block_size).status ==
              open_status::opened,
          "a memory file opens");
    record_assembler assembler = make_record_assembler(join, detect_simd_level());
    std::vector<std::string> pending;  // the lines of the record being assembled
    std::uint64_t first_index = 0;
    std::string record;
    std::size_t k = 0;
    for (;; ++k) {
        const physical_line line = read_line(reader);
        if (line.status == line_status::end) break;
        check(line.status != line_status::read_error, "a memory file reads");
        check(k < expected.size() && line.index == k, "lines come in order, counted from 0");
        check(line.text == expected[k], "a line is the bytes up to LF, less one CR before it");
        const bool cut_short = line.status == line_status::unfinished_character;
        check((line.status == line_status::bad_utf8 || cut_short) == !fuzz::valid_utf8(expected[k]),
              "exactly the lines that are not UTF-8 are reported");
        check(!cut_short || (k + 1 == expected.size() && !bytes.ends_with('\n')),
              "only a last line without LF can stop inside a character");

        const bool was_idle = is_idle(assembler);
        const bool complete = push_line(assembler, line.text, line.index);
        if (was_idle && line.text.empty()) {
            check(!complete && is_idle(assembler), "an empty line between records is skipped");
            continue;
        }
        if (pending.empty()) first_index = line.index;
        pending.emplace_back(line.text);
        check(assembler.first_line_index == first_index, "the record's first line is kept");
        check(assembler.lines_held == pending.size(), "the record's lines are counted");
        const bool odd_quotes = count_double_quotes(line.text, detect_simd_level()) % 2 == 1;
        const bool expect_complete =
            !line.text.empty() && (pending.size() == 1 ? !odd_quotes : odd_quotes);
        check(complete == expect_complete, "the quote parity decides the end of a record");
        if (!complete) {
            check(!is_idle(assembler), "an open record never looks idle");
            continue;
        }
        take_record(assembler, record);
        check(is_idle(assembler), "taking the record empties the assembler");
        check(record == joined(pending, join), "a record is its lines with the join between");
        pending.clear();
        line_items(record, fields, detect_simd_level());
        check_fields(record, fields);
        check_field_lookup(record, fields);
    }
    check(k == expected.size(), "every line is read");
    check(pending.empty() == is_idle(assembler), "a record left open at the end is pending");
    if (!pending.empty()) {
        check(assembler.lines_held == pending.size() && assembler.first_line_index == first_index,
              "the open record's extent is known");
    }
    close_line_reader(reader);
    return 0;
}
