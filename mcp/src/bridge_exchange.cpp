/*
 * Performs one request and answer round with a bridge over a Unix socket. It connects within the
 * connect timeout, sets receive and send timeouts, writes the request line, then reads one answer
 * line bounded by max_response_bytes. Any connect, timeout, write or read failure collapses to the
 * transport failure; only an answer longer than the limit is reported separately, as too_large.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mcp/bridge_connection.hpp"
#include "support/file.hpp"

namespace mcp {
namespace {

constexpr std::size_t k_read_buffer_bytes = 8192;

bool set_timeouts(int fd, std::chrono::seconds timeout) {
    timeval value{};
    // Only whole seconds are set and tv_usec stays zero; a zero timeout means the socket calls
    // never time out.
    value.tv_sec = timeout.count();
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

enum class ReadFailure { error, too_large };

// One line of at most `limit` bytes plus its line feed, read through a small
// buffer and never past the first line feed's chunk; the line feed is removed.
support::Result<std::string, ReadFailure> read_answer_line(int fd, std::size_t limit) {
    std::string line;
    char buffer[k_read_buffer_bytes];
    // At most limit+1 bytes are read in total, which is just enough to tell a full line from an
    // overlong one; e.g. with limit 4, "abcd\n" gives "abcd", while "abcde" gives too_large.
    while (line.size() < limit + 1) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - line.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return support::fail(ReadFailure::error);  // a read timeout included
        // End of input ends the line early, and a last line without a line feed is kept as it is.
        if (n == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const std::size_t newline = chunk.find('\n');
        // Bytes after the line feed in the same chunk are dropped, since the connection carries
        // this one answer only.
        if (newline != std::string_view::npos) {
            line.append(chunk.substr(0, newline + 1));
            break;
        }
        line.append(chunk);
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > limit) return support::fail(ReadFailure::too_large);
    return line;
}

}  // namespace

support::Result<std::string, ExchangeFailure> exchange_with_bridge(const std::string& path,
                                                                   std::string_view request_line,
                                                                   const BridgeSettings& settings) {
    auto connected = connect_with_timeout(path, settings.connect_timeout);
    if (!connected.ok()) return support::fail(ExchangeFailure::transport);
    // The descriptor closes when the function returns, on every path below.
    const support::UniqueFd fd = std::move(connected).value();
    if (!set_timeouts(fd.get(), settings.io_timeout)) {
        return support::fail(ExchangeFailure::transport);
    }
    if (!support::write_all(fd.get(), request_line).ok()) {
        return support::fail(ExchangeFailure::transport);
    }
    auto line = read_answer_line(fd.get(), settings.max_response_bytes);
    if (!line.ok()) {
        return support::fail(line.error() == ReadFailure::too_large ? ExchangeFailure::too_large
                                                                    : ExchangeFailure::transport);
    }
    // Nothing read at all, or an empty line, is no answer.
    if (line->empty()) return support::fail(ExchangeFailure::transport);
    return std::move(line).value();
}

}  // namespace mcp
