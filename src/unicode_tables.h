#pragma once

// Unicode 13.0 character data that rowpeek needs: the full uppercase mapping and the
// White_Space property. The tables live in unicode_tables.cpp, which
// tools/gen_unicode_tables.mjs generates; the constants below are checked against them
// when that file compiles.

#include <cstddef>
#include <string_view>

namespace rowpeek::unicode {

// The uppercase form of code point `cp` as UTF-8 bytes, or an empty view when the
// character has no mapping (it stays as it is). The view points into static storage.
// The full mapping is used, so one code point may become two or three (U+00DF becomes
// "SS"); rules that depend on language or surrounding text are not applied. `cp` may be
// any value; surrogates and values past U+10FFFF have no mapping.
std::string_view upper_mapping(char32_t cp) noexcept;

// Whether `cp` has the White_Space property of Unicode 13.0.
bool is_white_space(char32_t cp) noexcept;

// Counts the generator checked, so a test can hold the table to them.
inline constexpr std::size_t mapped_code_points = 1485;
inline constexpr std::size_t multi_code_point_mappings = 102;

// The highest code point that has a mapping, for exhaustive tests.
inline constexpr char32_t max_mapped_code_point = 0x1E943;

}  // namespace rowpeek::unicode
