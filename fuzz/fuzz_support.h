// What the fuzz targets share: a failed check that libFuzzer reports with the input, files
// held in memory, and a UTF-8 decoder and white-space list written apart from the program's
// own, so that each side checks the other.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Aborts when `condition` is false; libFuzzer then saves the input that broke it.
inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

// A file that exists only in memory; `path()` opens it anew from its first byte, as the
// program opens its CSV file by name.
class memory_file {
  public:
    explicit memory_file(std::string_view bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
        check(fd_ >= 0, "memfd_create");
        write_all(bytes);
        check(::lseek(fd_, 0, SEEK_SET) == 0, "lseek");
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    ~memory_file() { ::close(fd_); }

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    // Everything written to the file so far.
    std::string contents() const {
        std::string all;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
            check(n >= 0, "pread");
            if (n == 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }

  private:
    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            check(n > 0, "write to memfd");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd_;
};

// Decodes the character at `text[at]` after the table of well-formed byte sequences: the
// value is rebuilt from its bits and then held to the shortest form, the surrogate gap and
// U+10FFFF. Returns its length, or 0 when no well-formed character starts there.
inline std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i) & 0x3F);
    }
    constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

inline bool valid_utf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = decode_utf8(text, at, cp);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// The characters with the White_Space property in Unicode 13.0.
inline bool white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Valid UTF-8 without its leading and trailing white space.
inline std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // just past the last character that is not white space
    char32_t cp = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = decode_utf8(text, at, cp);
        check(length > 0, "trimmed() needs valid UTF-8");
        if (!white_space(cp)) {
            if (end == 0) begin = at;
            end = at + length;
        }
        at += length;
    }
    return text.substr(begin, end - begin);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
