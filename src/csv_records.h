// The program's own CSV dialect: physical lines, records that span lines, and fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels.h"
#include "memory_shortage.h"

namespace rowpeek {

// Placed between the physical lines of one record; it stays in the record text, so a field
// that spans lines shows its later lines indented.
inline constexpr std::string_view TITLE_JOIN = "\n  ";
inline constexpr std::string_view DATA_JOIN = "\n    ";

// Separator positions one record can hold; 50 separators make 51 fields.
inline constexpr std::size_t FIELD_TABLE_SIZE = 50;

// Bytes asked of read(2) at a time; the buffer grows beyond it only for a longer line.
inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 256 * 1024;

// ---------------------------------------------------------------------------------------------
// Line reader

enum class line_status {
    line,      // `text` holds the next physical line
    end,       // the file has no more lines
    bad_utf8,  // the line at `index` is not valid UTF-8; later lines can still be read
    // The last line, with no line feed after it, is UTF-8 but for its end, which stops in the
    // middle of a character: the file was cut there, or another program is still writing it.
    unfinished_character,
    read_error,    // read(2) failed (`error_number`); nothing more is read
    out_of_memory  // the line outgrew the memory there is; `text` holds what was read of it
};

struct physical_line {
    line_status status = line_status::end;
    std::uint64_t index = 0;  // zero-based; line 0 is the file's first line
    std::string_view text;    // valid until the next call on the reader
    int error_number = 0;
    std::uint64_t offset = 0;  // file offset of the line's first byte
};

// One open file and one block buffer. Invariants: `buffer[line_start, data_end)` holds bytes
// read but not yet handed out; no line feed lies in `buffer[line_start, scan_from)`. The file
// is closed when the reader goes, also when a failure unwinds past it.
struct line_reader {
    int fd = -1;
    std::string buffer;
    std::size_t block_size = DEFAULT_BLOCK_SIZE;
    simd_level level = simd_level::plain;  // of the UTF-8 check
    std::size_t line_start = 0;
    std::size_t scan_from = 0;
    std::size_t data_end = 0;
    std::uint64_t next_index = 0;
    std::uint64_t buffer_offset = 0;  // file offset of buffer[0]
    std::uint64_t blocks_read = 0;    // successful reads so far
    std::uint64_t size_at_open = 0;   // as the file reported it; 0 also when it reported none
    bool at_eof = false;
    // At the end the file was shorter than what had been read of it: it was cut short while
    // being read. The lines read in whole are still handed out; the piece of a line after the
    // last line feed is not, since the rest of that line is gone.
    bool shrank = false;
    bool failed = false;

    line_reader() = default;
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;
    ~line_reader();
};

enum class open_status { opened, cannot_open, not_a_file };

struct open_result {
    open_status status = open_status::opened;
    int error_number = 0;
};

// Opens `path` for reading. Refuses what cannot be read twice from the start (a FIFO, a
// socket, a device), since both passes read the file from its first line. A directory
// opens, as on any Unix, and fails at its first read. Lines are checked with the UTF-8
// kernel at `level`.
open_result open_line_reader(line_reader& reader, const std::string& path, simd_level level,
                             std::size_t block_size = DEFAULT_BLOCK_SIZE);

// Hands out the next physical line: the bytes up to the next line feed, without it and
// without one carriage return directly before it. A last line without a line feed comes
// unchanged, once a second read has confirmed that the file ends there. With `check_utf8`
// false the line is not validated.
physical_line read_line(line_reader& reader, bool check_utf8 = true);

void close_line_reader(line_reader& reader);

// The whole lines read ahead and not yet handed out, each ending with its line feed; empty
// when no complete line is buffered (`read_line` then reads on). A last line without a line
// feed is never part of it.
std::string_view buffered_lines(const line_reader& reader) noexcept;

// Passes over the first `bytes` of `buffered_lines`, which hold `lines` line feeds, as if
// each line had been read with `read_line`.
void skip_buffered_lines(line_reader& reader, std::size_t bytes, std::uint64_t lines) noexcept;

// Where a line begins: its index (zero-based) and the file offset of its first byte.
struct line_position {
    bool found = false;
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
};

// The first line among the bytes read ahead and not yet handed out that `read_line` is sure to
// hand out as `bad_utf8`; `found` is false when they hold none. A piece of a line cut by the end
// of what was read counts only when it goes wrong before its end: a character cut there may yet
// be completed, or end a file cut short, which is no fault of the encoding. Reads nothing.
line_position find_line_not_utf8_ahead(const line_reader& reader) noexcept;

// The bytes read from the file so far.
inline std::uint64_t bytes_read(const line_reader& reader) noexcept {
    return reader.buffer_offset + reader.data_end;
}

// The file offset of the next byte `read_line` hands out.
inline std::uint64_t next_line_offset(const line_reader& reader) noexcept {
    return reader.buffer_offset + reader.line_start;
}

// ---------------------------------------------------------------------------------------------
// Record assembly

// Idle: `line_original` empty and `yomikomi_suu` 0. The counter is only ever tested for
// zero, so it stops at 255 instead of wrapping back to 0.
struct record_assembler {
    std::string_view join;
    simd_level level = simd_level::plain;  // of the quote count
    std::string line_original;
    std::uint8_t yomikomi_suu = 0;
    std::uint64_t first_line_index = 0;  // where the record being assembled began
    std::uint64_t lines_held = 0;        // physical lines in it so far
};

record_assembler make_record_assembler(std::string_view join, simd_level level);

inline bool is_idle(const record_assembler& a) {
    return a.line_original.empty() && a.yomikomi_suu == 0;
}

// Feeds the next physical line (`index` is its position in the file); true when the record
// is complete and `take_record` is due. An empty line while idle is passed over: counting it
// would turn every later line into a continuation line and hide the rest of the file.
// Throws `memory_shortage` when the record cannot grow, before changing anything.
bool push_line(record_assembler& a, std::string_view line, std::uint64_t index = 0);

// Moves the complete record text into `record` (whose old buffer the assembler keeps, so
// neither side allocates in the steady state) and makes the assembler idle.
void take_record(record_assembler& a, std::string& record);

// ---------------------------------------------------------------------------------------------
// Field splitting

using separator_table = std::array<std::size_t, FIELD_TABLE_SIZE>;

// One pair of surrounding double quotes goes from a field; a lone double quote is kept as it
// is. Inline, since the show-all path cuts fields with it too.
inline std::string_view without_quotes(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Splits a record text into fields, views into `line_org`, replacing the contents of
// `item`. Never empty; at most FIELD_TABLE_SIZE + 1 fields: what follows the last stored
// separator stays in the last field, commas and all, so no text is lost. The separators are
// found with the kernel at `level`.
void line_items(std::string_view line_org, std::vector<std::string_view>& item, simd_level level);

// Field `n` of a line whose first `stored` separators are in `separators` (as `find_separators`
// or a line scan stores them, in a table of at least `n` + 1 entries or the full table), as
// `line_items` gives it: empty when the line has fewer fields; the last field of a full table
// keeps the rest of the line.
inline std::string_view field_from_separators(std::string_view line,
                                              std::span<const std::size_t> separators,
                                              std::size_t stored, std::uint64_t n) {
    if (n > stored) return {};
    const std::size_t from = n == 0 ? 0 : separators[n - 1] + 1;
    const std::size_t to = n < stored ? separators[n] : line.size();
    return without_quotes(line.substr(from, to - from));
}

// Field `n` of `line_org` exactly as `line_items` would give it, found without cutting the
// fields after it; false (and an empty view) when the record has fewer fields.
bool line_item_at(std::string_view line_org, std::size_t n, std::string_view& field,
                  simd_level level);

}  // namespace rowpeek
