// One request/response exchange with a bridge over its unix socket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mcp/bridge_settings.hpp"
#include "support/os_error.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace mcp {

// The name of the connect worker thread. The kernel keeps only the first 15
// bytes of a thread's name.
inline constexpr char k_connect_thread_name[] = "quarro-bridge-connect";

enum class ConnectFailure {
    no_worker,  // the worker thread could not be started
    timed_out,  // no answer from the worker within the timeout
    refused,    // the worker reports a socket or connect error
};

// Connects a stream socket to `path` on a detached worker thread and waits at
// most `timeout` for it; a connect that hangs costs no more than that. A socket
// the worker connects after the wait has ended is closed by the worker.
support::Result<support::UniqueFd, ConnectFailure> connect_with_timeout(
    const std::string& path, std::chrono::milliseconds timeout);

enum class ExchangeFailure {
    transport,  // connect, timeout, write or read failure, or no answer line
    too_large,  // the answer line is longer than the limit
};

// Connects, sets the read and write timeouts, writes `request_line` (which ends
// in a line feed) and reads the answer line, without its line feed.
support::Result<std::string, ExchangeFailure> exchange_with_bridge(const std::string& path,
                                                                   std::string_view request_line,
                                                                   const BridgeSettings& settings);

}  // namespace mcp
