// Line-based transport on file descriptors: one JSON message per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "names/shared_names.hpp"
#include "support/os_error.hpp"
#include "support/result.hpp"

namespace mcp {

// The longest line accepted, in bytes, not counting its line feed.
inline constexpr std::size_t k_max_line_bytes = names::k_max_message_bytes;

enum class LineStatus {
    complete,  // `text` holds the line
    too_long,  // the line was longer than the limit; it was read and thrown away
};

struct InputLine {
    LineStatus status = LineStatus::complete;
    std::string text;  // without its line feed; empty when too long
};

// Reads lines from a descriptor it does not own. A line ends at a line feed,
// which is removed (a carriage return before it stays); a final line without
// one still counts. Never holds more than `max_line + 1` bytes of unfinished
// input: an over-long line is consumed and discarded in pieces.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t max_line = k_max_line_bytes);

    // The next line, or absent at the end of input.
    support::Result<std::optional<InputLine>, support::OsError> next();

private:
    // Reads more input into the buffer; returns the number of bytes added
    // (0 at the end of input).
    support::Result<std::size_t, support::OsError> fill();
    // Reads and drops input up to and including the next line feed.
    support::Result<void, support::OsError> discard_rest_of_line();
    void compact();

    int fd_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte of buffer_ not yet handed out
};

// Writes `text` and one line feed to `fd` in one piece (nothing is buffered, so
// the line is flushed when this returns).
support::Result<void, support::OsError> write_line(int fd, std::string_view text);

}  // namespace mcp
