// The interactive search: header and column choice, keyword dialogue, search pass and pager.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "kernels.h"
#include "main.h"

namespace rowpeek {

// Why a run ended with a failure rather than in order.
// A failed write to standard output is `output_failed` at every stage.
enum class failure_kind {
    none,
    cannot_open,
    not_a_file,
    input_is_output,  // standard output writes into the file: reading it would never end
    read_error,
    bad_utf8,
    unfinished_character,  // the last line stops in the middle of a character
    output_failed,
    record_too_large,  // memory ran out for one record of the file
    answer_too_long,   // memory ran out for one answer at a prompt
    out_of_memory      // memory ran out elsewhere
};

struct run_failure {
    failure_kind kind = failure_kind::none;
    std::uint64_t line_index = 0;  // zero-based; for read_error, bad_utf8, record_too_large
    int error_number = 0;          // errno, where there is one
    std::uint64_t bytes = 0;       // record_too_large, answer_too_long: the bytes reached
    std::uint64_t offset = 0;      // for bad_utf8: file offset of the line's first byte
};

// How a pass over the file ended.
enum class pass_end { finished, cancelled, failed };

struct pass_result {
    pass_end end = pass_end::finished;
    run_failure failure;
    // A record still open when the file ended is dropped; these say where it began (zero-based)
    // and how many physical lines it held, so that the loss can be reported. 0 lines: none.
    std::uint64_t unfinished_first_line = 0;
    std::uint64_t unfinished_lines = 0;
    // The file grew shorter than what had been read of it; the pass ended with what was read.
    bool file_shrank = false;
    // Header pass only: the first line after the header that is not UTF-8, when it lies among
    // the bytes that pass read anyway. The search pass will end there.
    line_position not_utf8_ahead;
};

// ---------------------------------------------------------------------------------------------
// Header and column choice

// Reads the file up to its first complete record, which becomes `title`; closes the file
// before anything is printed. Without a complete record `title` stays empty, and the result
// says where the record left open began. With one, the result names the first line after it
// that is not UTF-8 if the block read holds it. The byte kernels run at `level`. A file that
// `output_fd` writes into is refused before anything is read.
pass_result header_pass(run_state& run, simd_level level, int output_fd);

enum class column_choice {
    chosen,        // `input_title_no` and `title_kensaku` are set
    all_records,   // empty answer: `d_key` is set and no keyword is asked for
    out_of_range,  // the message is printed; the run ends in order
    output_failed
};

// Lists the titles, asks for a column and confirms the choice.
column_choice choose_column(run_state& run, console& io);

// The column answer as a number: an optional plus sign and ASCII digits that fit in 64 bits.
// False for anything else.
bool parse_column_number(std::string_view answer, std::uint64_t& number);

// ---------------------------------------------------------------------------------------------
// Keyword dialogue

// Asks for up to two keywords and, for two, AND or OR; fixes the search condition in `run`.
// Returns false when standard output failed.
bool keyword_dialogue(run_state& run, console& io);

// The search condition applied to one upper-cased field; reads `run`, changes nothing.
bool matches_condition(const run_state& run, std::string_view item_found_upper);

// ---------------------------------------------------------------------------------------------
// Search pass

// How the pass reads; the defaults are for real runs, the rest lets tests put block
// boundaries anywhere and compare the quick path with the line-by-line one.
struct pass_tuning {
    std::size_t block_size = DEFAULT_BLOCK_SIZE;
    bool look_ahead = true;  // pass over lines that cannot match without splitting them
    simd_level level = simd_level::plain;  // of the byte kernels; a run gives the processor's
};

// Reads the file again past the header, shows every record that meets the condition with the
// pager, and prints the end message unless the user cancelled or a failure ended the pass.
pass_result search_pass(run_state& run, console& io, const pass_tuning& tuning);

enum class pager_answer { go_on, cancel, output_failed };

// The fixed start of each shown field line: its number, its title and " : ".
std::vector<std::string> field_labels(const run_state& run, bool escape_controls);

// Prints one record field by field, then, unless the pager was switched off with "r",
// asks whether to go on. `labels` comes from `field_labels`; `screen` is the caller's
// reusable buffer.
pager_answer show_record(run_state& run, console& io, const std::vector<std::string>& labels,
                         const std::vector<std::string_view>& gyou, std::string& screen);

}  // namespace rowpeek
