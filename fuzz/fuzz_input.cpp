// Answers read with get_input_string from arbitrary bytes. The input arrives through a
// socket of packets, so that each read(2) returns one packet and lines are split across
// reads at every place; the first byte picks the packet size. Every answer must be the
// matching line of the input, trimmed, or empty when that line is not UTF-8.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "fuzz_support.h"

using fuzz::check;

namespace {

// Enough packets to cut lines everywhere, few enough to fit in a socket's send buffer.
constexpr std::size_t MAX_PACKETS = 128;

// The input cut at line feeds, each piece with its line feed; the last piece may lack one.
std::vector<std::string_view> input_lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
        const std::size_t lf = bytes.find('\n', from);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        lines.push_back(bytes.substr(from, end - from));
        from = end;
    }
    return lines;
}

bool has_white_space_at_an_end(std::string_view answer) {
    if (answer.empty()) return false;
    char32_t cp = 0;
    if (fuzz::decode_utf8(answer, 0, cp) > 0 && fuzz::white_space(cp)) return true;
    std::size_t last = answer.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(answer[last]) & 0xC0) == 0x80) --last;
    return fuzz::decode_utf8(answer, last, cp) > 0 && fuzz::white_space(cp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    const std::size_t packet =
        std::max<std::size_t>((data[0] & 0x0F) + 1, (bytes.size() + MAX_PACKETS - 1) / MAX_PACKETS);

    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    for (std::size_t at = 0; at < bytes.size(); at += packet) {
        const std::size_t n = std::min(packet, bytes.size() - at);
        check(::write(ends[1], bytes.data() + at, n) == static_cast<ssize_t>(n), "send a packet");
    }
    ::close(ends[1]);

    rowpeek::input_stream in;
    in.fd = ends[0];
    const std::vector<std::string_view> lines = input_lines(bytes);
    // Past the end every answer is empty, however often it is asked for.
    for (std::size_t k = 0; k < lines.size() + 2; ++k) {
        const std::string answer = rowpeek::get_input_string(in);
        check(fuzz::valid_utf8(answer), "an answer is valid UTF-8");
        check(!has_white_space_at_an_end(answer), "an answer has no white space at its ends");
        std::string_view expected;
        if (k < lines.size() && fuzz::valid_utf8(lines[k])) expected = fuzz::trimmed(lines[k]);
        check(answer == expected, "an answer is its line, trimmed");
    }
    ::close(ends[0]);
    return 0;
}
