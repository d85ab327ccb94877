// Telling which encoding a file that is not UTF-8 is in, and the command that converts it.
// Pure functions: the caller reads the bytes and checks which names are free.
//
// A Japanese encoding is named only on evidence of Japanese: kana, at a rate Japanese text
// shows, in that encoding's grammar. Chinese, Korean and Cyrillic text fits the Japanese byte
// grammars as well, and a command that "converts" it turns it into wrong kanji without an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rowpeek {

enum class text_encoding {
    unknown,
    utf16_le,  // byte-order mark FF FE
    utf16_be,  // byte-order mark FE FF
    cp932,     // Windows' Shift_JIS, which spreadsheet programs in Japan write
    euc_jp,
    latin1,  // ISO-8859-1; no byte in 80–9F, so CP1252 reads it the same
    cp1252   // Windows' Western encoding: Latin-1 with punctuation in 80–9F
};

// How many bytes from the start of the line that is not UTF-8 the guess looks at: enough
// for a few hundred lines of the file, and bounded however long the file is.
inline constexpr std::size_t ENCODING_SAMPLE_SIZE = 64 * 1024;

// The likely encoding of `sample`: the bytes of the line that is not UTF-8 and what follows
// it. `at_file_start` says that the sample begins at the file's first byte, where a UTF-16
// file has its byte-order mark. A sample may end in the middle of a character.
text_encoding guess_encoding(std::string_view sample, bool at_file_start) noexcept;

// What a sample whose encoding cannot be told is likely written in, where its bytes say so
// clearly: a hint for the person choosing the encoding, never the encoding of a command.
enum class text_family {
    none,
    japanese_kanji,  // CP932 in the shape of Japanese, but kanji without kana
    chinese,
    korean,
    cyrillic
};

text_family guess_family(std::string_view sample) noexcept;

// How a report names the family to a person; empty for `none`.
std::string_view family_description(text_family family) noexcept;

// The name iconv knows the encoding by; empty for `unknown`.
std::string_view iconv_name(text_encoding encoding) noexcept;

// How a report names the encoding to a person; empty for `unknown`.
std::string_view encoding_description(text_encoding encoding) noexcept;

// `text` as one word of a POSIX shell: unchanged when it holds only characters no shell
// treats specially, otherwise in single quotes (a single quote itself as '\'').
std::string shell_quote(std::string_view text);

// The name offered for the converted copy of `path`, beside it: x.csv gives x.utf8.csv and
// data.csv.old gives data.csv.old.utf8.csv, so the name still holds ".csv". `attempt`
// counts from 1; later attempts give x.utf8-2.csv, x.utf8-3.csv and so on, for when the
// earlier names are taken.
std::string converted_path(std::string_view path, unsigned attempt);

// The shell command that converts `path` from the encoding iconv calls `from` into UTF-8 in
// `output`, as it can be pasted into a POSIX shell.
std::string conversion_command(std::string_view from, std::string_view path,
                               std::string_view output);

}  // namespace rowpeek
