// Upper-casing of arbitrary valid UTF-8: the fast path (ASCII eight bytes at a time, runs
// without a mapping copied whole) must give exactly what the one-character-at-a-time
// reference gives, and the result must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "csv_records.h"
#include "fuzz_support.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const bool valid = rowpeek::is_valid_utf8(text, rowpeek::detect_simd_level());
    check(valid == fuzz::valid_utf8(text), "both UTF-8 checks agree");
    if (!valid) return 0;

    // Both append: what the buffer held before must stay untouched.
    constexpr std::string_view before = "\xC3\xA4x";
    std::string fast(before);
    std::string reference(before);
    rowpeek::append_upper(fast, text);
    rowpeek::append_upper_reference(reference, text);
    check(fast == reference, "the fast path equals the reference");
    check(fast.starts_with(before), "what was in the buffer stays");

    const std::string_view upper = std::string_view(fast).substr(before.size());
    check(fuzz::valid_utf8(upper), "the result is valid UTF-8");
    check(rowpeek::to_upper(text) == upper, "to_upper is append_upper on an empty buffer");
    for (const char c : upper) check(c < 'a' || c > 'z', "no ASCII lower-case letter is left");
    return 0;
}
