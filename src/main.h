// The run's shared record and the entry's own checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rowpeek {

// Every value that passes between the stages of one run; `main` owns it for the whole run.
struct run_state {
    std::string filename;
    std::vector<std::string> title;        // the header's fields
    std::uint64_t item_suu = 0;            // number of titles
    std::uint64_t title_org_end_gyou = 0;  // zero-based line on which the header ended
    std::uint64_t input_title_no = 0;      // the chosen column, zero-based
    std::string title_kensaku;             // the chosen column's title
    std::string keyw1;
    std::string keyw2;
    std::string keyw1_upper;
    std::string keyw2_upper;
    bool key_and = true;     // both keywords must occur
    bool keyw2_yes = false;  // a second keyword was given
    bool d_key = false;      // show every record without a test
    std::string r_key;       // the last answer at the pager
};

// The search condition of `run`, given whether a field holds the first keyword (0) and the
// second (1): the second is asked for only when there is one.
template <class Holds>
bool condition_met(const run_state& run, Holds holds) {
    if (!run.keyw2_yes) return holds(0);
    return run.key_and ? holds(0) && holds(1) : holds(0) || holds(1);
}

// False when the file system says that nothing is at `path` (following symbolic links): it
// does not exist, or a part of it that should be a directory is not one.
bool path_exists(const char* path);

}  // namespace rowpeek
