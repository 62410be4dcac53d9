/*
 * LineReader splits a descriptor's input into lines of at most max_line bytes, keeping unread
 * bytes in buffer_ from the offset start_. next() searches the buffer, calls fill() for more
 * input, and reports an overlong line as too_long after skipping it up to its line feed.
 * write_line appends the line feed and writes the whole line.
 */
#include "mcp/line_transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/file.hpp"

namespace mcp {
namespace {

constexpr std::size_t k_read_chunk = 65536;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

// Dropping the consumed prefix keeps the buffer bounded, but it moves offsets, so a caller holding
// a position must convert it.
void LineReader::compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    start_ = 0;
}

support::Result<std::size_t, support::OsError> LineReader::fill() {
    compact();
    // Unfinished input never grows past one byte over the limit.
    const std::size_t room = max_line_ + 1 - buffer_.size();
    const std::size_t want = std::min(k_read_chunk, room);
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + want);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + old_size, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const support::OsError error = support::last_os_error();
            // The unread tail is cut off again, so the buffer holds only real input.
            buffer_.resize(old_size);
            return support::fail(error);
        }
        buffer_.resize(old_size + static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
}

support::Result<void, support::OsError> LineReader::discard_rest_of_line() {
    for (;;) {
        const std::size_t newline = buffer_.find('\n', start_);
        if (newline != std::string::npos) {
            start_ = newline + 1;
            return {};
        }
        // With no line feed in sight, the whole buffer belongs to the overlong line and is
        // dropped; reading goes on until a line feed or the end of input.
        buffer_.clear();
        start_ = 0;
        TRY_ASSIGN(const std::size_t added, fill());
        if (added == 0) return {};
    }
}

support::Result<std::optional<InputLine>, support::OsError> LineReader::next() {
    std::size_t searched = start_;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', searched);
        if (newline != std::string::npos) {
            const std::size_t length = newline - start_;
            // A line longer than max_line_ is skipped along with its line feed and is reported
            // without content.
            if (length > max_line_) {
                start_ = newline + 1;
                return std::optional<InputLine>(InputLine{LineStatus::too_long, {}});
            }
            InputLine line{LineStatus::complete, buffer_.substr(start_, length)};
            start_ = newline + 1;
            return std::optional<InputLine>(std::move(line));
        }
        const std::size_t pending = buffer_.size() - start_;
        // More than max_line_ bytes pending without a line feed means the line is already too
        // long; the rest of it is discarded so the next call starts on the following line.
        if (pending > max_line_) {
            TRY(discard_rest_of_line());
            return std::optional<InputLine>(InputLine{LineStatus::too_long, {}});
        }
        searched = buffer_.size() - start_;  // offsets shift when fill() compacts
        TRY_ASSIGN(const std::size_t added, fill());
        // E.g. with start_ 100 and a buffer of 150 bytes, searched becomes 50; fill compacts to
        // start_ 0 and searched stays 50, so the old bytes are not searched again.
        searched += start_;
        if (added == 0) {
            // End of input with nothing pending ends the stream, while a final line without a line
            // feed is still returned as complete.
            if (buffer_.size() == start_) return std::optional<InputLine>();
            InputLine line{LineStatus::complete, buffer_.substr(start_)};
            buffer_.clear();
            start_ = 0;
            return std::optional<InputLine>(std::move(line));
        }
    }
}

// Building one string lets the line and its line feed go out through a single write_all call.
support::Result<void, support::OsError> write_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return support::write_all(fd, line);
}

}  // namespace mcp
