// The console: line-buffered output, the progress line beside it, answers read one line at a
// time, and the text helpers the dialogue and the search share (upper-casing, containment,
// trimming).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory_shortage.h"

namespace rowpeek {

// The name every report and notice on standard error begins with.
inline constexpr std::string_view PROGRAM_NAME = "rowpeek";

// ---------------------------------------------------------------------------------------------
// Progress line

// A line on standard error that says how far a search has read while it shows nothing, so
// that a slow disk is not taken for a hung program. It appears only on a terminal, once the
// output has been quiet for a while, and goes again before anything else is written there:
// the screen then ends as it would have without it.
struct progress_line {
    int fd = -1;  // standard error when it is a terminal; -1: the line is never shown
    // Standard input is a terminal, which echoes each typed answer with its line feed: after a
    // prompt has been answered, the cursor stands at the start of a line.
    bool answers_echoed = false;
    bool shown = false;           // on the terminal now
    bool output_came = false;     // something was printed since the last update: the quiet restarts
    std::uint64_t file_size = 0;  // as reported when the pass began; 0: not known
    std::uint64_t quiet_since = 0;  // monotonic nanoseconds
    std::uint64_t drawn_at = 0;
};

// How long the output must have been quiet before the line appears, and how long it stands
// at least before it changes.
inline constexpr std::uint64_t PROGRESS_QUIET_NS = 1'000'000'000;
inline constexpr std::uint64_t PROGRESS_INTERVAL_NS = 250'000'000;

// The longest text of the line, with the erase before it, fits in this many bytes.
inline constexpr std::size_t PROGRESS_ROOM = 96;

struct progress_text {
    char bytes[PROGRESS_ROOM];
    std::size_t size = 0;
};

// Appends the text of the line for `bytes_read` bytes of a file of `file_size` bytes, as in
// "検索中… 1.2 GB / 3.5 GB（34%）"; only the bytes read when the size is not known (0) or
// has been passed. Amounts are in powers of 1000.
void append_progress(progress_text& text, std::uint64_t bytes_read,
                     std::uint64_t file_size) noexcept;

// ---------------------------------------------------------------------------------------------
// Output

// Standard output, line-buffered: what a print brings up to and including its last line feed
// is written at once; the rest waits in `pending` until the next line feed or flush.
struct output_stream {
    int fd = 1;
    std::string pending;
    int error_number = 0;  // errno of the first failed write; 0 while every write succeeded
    // Set when the output is a terminal: bytes that come from the file and would steer it
    // (ESC and the other control characters) are then shown in a visible form.
    bool escape_controls = false;
    // Set while many records follow one another with nobody waiting at a prompt: whole lines
    // then stay pending too (up to a limit), and the caller flushes at points of its choosing.
    // One write per record would cost more than composing it.
    bool hold_lines = false;
    // Records composed in place while lines are held: `held[0, held_size)` follows `pending`.
    // The string only grows and keeps its size, so that composing a record never first fills
    // with zeros the bytes it then writes.
    std::string held;
    std::size_t held_size = 0;
    // The last write did not end a line: a prompt, with the cursor after it.
    bool ends_mid_line = false;
    // Every write that is not held takes the progress line off the screen first.
    progress_line progress;
};

void print(output_stream& out, std::string_view text);

// Prints what the caller appended to `out.pending` itself, from offset `from` on, exactly as
// `print` would have printed it; large batches of records are composed in place this way.
void print_appended(output_stream& out, std::size_t from);

// Held output is written once this much has gathered: little enough to stay in the
// processor's cache while it is composed, much enough that a write costs little per record.
inline constexpr std::size_t HOLD_LIMIT = 256 * 1024;

// Room for `n` more bytes at the end of the held text: the string grows if it must (and may
// throw then), and nothing is held until the caller moves `held_size` on.
char* held_room(output_stream& out, std::size_t n);

// Called after the caller moved `held_size` on: writes everything pending once HOLD_LIMIT is
// reached. False once any write has failed.
inline bool held_appended(output_stream& out);

// Writes everything pending. Returns false once any write has failed.
bool flush(output_stream& out);

// Prints a prompt (text without a trailing line feed) and flushes, in one write.
bool prompt(output_stream& out, std::string_view text);

inline bool output_failed(const output_stream& out) {
    return out.error_number != 0;
}

inline bool held_appended(output_stream& out) {
    if (out.held_size >= HOLD_LIMIT) return flush(out);
    return !output_failed(out);
}

// The monotonic clock in nanoseconds; read through the vDSO, without a system call.
std::uint64_t monotonic_ns() noexcept;

// Begins the quiet count of a pass over a file of `file_size` bytes (0: not known).
void start_progress(progress_line& progress, std::uint64_t file_size) noexcept;

// Once per block read, at monotonic time `now`: shows the line with `bytes_read`, or brings it
// up to date, when the output has been quiet for PROGRESS_QUIET_NS and the line has stood for
// PROGRESS_INTERVAL_NS. Never where it would start by wiping out a prompt still on the line.
void update_progress_at(output_stream& out, std::uint64_t bytes_read, std::uint64_t now) noexcept;

// The same at the present time; reads the clock only when the line can be shown at all.
inline void update_progress(output_stream& out, std::uint64_t bytes_read) noexcept {
    if (out.progress.fd >= 0) update_progress_at(out, bytes_read, monotonic_ns());
}

// Takes the line off the terminal, if it is there: back to the line's start, and clear it.
void erase_progress(progress_line& progress) noexcept;

// Appends text that comes from the file. On a terminal, C0 controls other than TAB and LF
// become caret notation (ESC is ^[), DEL becomes ^?, and the C1 controls U+0080..U+009F
// become M-^@..M-^_; elsewhere the bytes are appended unchanged.
void append_escaped(std::string& screen, std::string_view text);
inline void append_from_file(std::string& screen, std::string_view text, bool escape_controls) {
    if (escape_controls) {
        append_escaped(screen, text);
    } else {
        screen += text;
    }
}

// ---------------------------------------------------------------------------------------------
// Input

// Standard input through one buffer for the whole run, so that lines arriving together are
// taken one per prompt. `buffer[start, buffer.size())` is read but not yet answered; answers
// already taken are dropped before the next is read, so the buffer holds one line and one
// read beyond it at most, however many answers arrive.
struct input_stream {
    int fd = 0;
    std::string buffer;
    std::size_t start = 0;
    int notice_fd = 2;  // where a failed read is reported; standard error in a run
};

// Reads the next line (up to and including its line feed, or to the end of input) and
// returns it with white space trimmed at both ends. The end of input gives an empty answer
// and is not remembered; a line that is not valid UTF-8 gives an empty answer. An input set
// non-blocking is waited for. A read that fails otherwise ends the answer with what came
// before it, and a notice on `notice_fd` says that the answer could not be read. A line too
// long for the memory there is throws `memory_shortage`.
std::string get_input_string(input_stream& in);

// Writes `text` whole to `fd`, as far as it can be written: for reports and notices, which
// have nowhere else to go when this fails.
void write_all(int fd, std::string_view text) noexcept;

// The two ends of the dialogue, passed to every stage.
struct console {
    input_stream in;
    output_stream out;
};

// ---------------------------------------------------------------------------------------------
// Text helpers

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// Appends the full Unicode uppercase form of `text` (valid UTF-8) to `out`: each character
// on its own, no locale; ß becomes SS. The caller reuses `out`, so this allocates nothing once
// its capacity has grown.
void append_upper(std::string& out, std::string_view text);

// Lead bytes of three-byte characters whose whole range (U+3000..U+9FFF, kana and kanji,
// and U+B000..U+EFFF) has no uppercase mapping, so that Japanese text is copied through
// without decoding it. A test holds this to the tables.
inline constexpr bool has_no_upper_range(unsigned char lead) {
    return (lead >= 0xE3 && lead <= 0xE9) || (lead >= 0xEB && lead <= 0xEE);
}

// The same mapping without the ASCII fast path: one table look-up per character. Kept as the
// reference that the fast path is tested against.
void append_upper_reference(std::string& out, std::string_view text);

std::string to_upper(std::string_view text);

// Byte-wise substring test; the empty text is contained in every text.
bool contains(std::string_view text, std::string_view part) noexcept;

}  // namespace rowpeek
