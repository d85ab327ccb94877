// What could not be held when memory ran out, thrown from where a record or an answer grows
// and caught once by `main`, which turns it into the run's report.
#pragma once

#include <cstdint>

namespace rowpeek {

// Thrown when a record, or an answer at a prompt, needs more memory than there is. Nothing
// that held part of it is used afterwards.
enum class shortage_of { record, answer };

struct memory_shortage {
    shortage_of what = shortage_of::record;
    std::uint64_t line_index = 0;  // a record: the zero-based line where it began
    std::uint64_t bytes = 0;       // how many bytes it had reached
};

}  // namespace rowpeek
