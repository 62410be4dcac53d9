/*
 * Serves one accepted connection: socket timeouts, then one request read, the response from
 * respond_to_request, and its write. Any step's OS error goes back to the caller.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/protocol.hpp"
#include "support/file.hpp"

namespace bridge {
namespace {

constexpr std::size_t k_read_chunk = 8192;

support::Result<void, support::OsError> set_timeouts(int fd) {
    // Both directions get the same limit, so a client that stops sending or reading makes read or
    // write fail after k_socket_timeout_seconds instead of blocking.
    const timeval limit{k_socket_timeout_seconds, 0};
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
            return support::fail(support::last_os_error());
    return {};
}

}  // namespace

support::Result<std::string, support::OsError> read_request(int fd) {
    // One byte past the limit is kept so that a request that exceeds it can be told from one that
    // exactly meets it.
    constexpr std::size_t cap = k_max_request_bytes + 1;
    std::string received;
    char chunk[k_read_chunk];
    while (received.size() < cap) {
        const std::size_t want = std::min(sizeof chunk, cap - received.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::fail(support::last_os_error());
        }
        // End of input without a line feed returns what was read, which may be empty.
        if (n == 0) break;
        const std::string_view got(chunk, static_cast<std::size_t>(n));
        const std::size_t line_feed = got.find('\n');
        if (line_feed != std::string_view::npos) {
            // Whatever follows the line feed is not part of this request.
            received.append(got.substr(0, line_feed + 1));
            break;
        }
        received.append(got);
    }
    return received;
}

support::Result<void, support::OsError> handle_connection(int fd, const ProtocolHooks& hooks) {
    TRY(set_timeouts(fd));
    TRY_ASSIGN(std::string received, read_request(fd));
    const std::optional<std::string> response = respond_to_request(received, hooks);
    if (response) TRY(support::write_all(fd, *response));
    return {};
}

}  // namespace bridge
