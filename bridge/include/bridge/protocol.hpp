// The bridge's wire protocol: one JSON-RPC request line per connection, at
// most one response line, the MCP tool-result shapes, and the audit record of
// every open_pr call that reached the tool.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json_text.hpp"
#include "names/shared_names.hpp"
#include "support/os_error.hpp"
#include "support/result.hpp"

namespace bridge {

inline constexpr std::size_t k_max_request_bytes = names::k_max_message_bytes;
inline constexpr int k_socket_timeout_seconds = 30;

inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_not_exported = -32000;

inline constexpr char k_internal_error_text[] = "quarro bridge internal error; see the bridge log";

// What the open_pr procedure ended with.
struct OpenPrOutcome {
    enum class Kind { success, error, not_exported, internal };
    Kind kind = Kind::error;
    std::string url;       // success: the pull request's address
    std::string message;   // error, not_exported: the refusal; internal: the full text
    std::string category;  // internal: "OSError" for an I/O error

    static OpenPrOutcome succeeded(std::string url);
    static OpenPrOutcome refused(std::string message);
    static OpenPrOutcome not_exported(std::string message);
    static OpenPrOutcome internal(std::string category, std::string text);
};

// The effects dispatch needs, so that it can be driven without the procedure.
struct ProtocolHooks {
    // Runs open_pr on the `arguments` object.
    std::function<OpenPrOutcome(const Json& arguments)> open_pr;
    // Appends an audit record (without `time`).
    std::function<void(const Json& record)> audit;
    // Writes a text that ends in a line feed to the bridge log.
    std::function<void(std::string_view text)> log;
};

Json result_response(const Json& id, Json result);
Json error_response(const Json& id, int code, std::string message,
                    std::optional<Json> data = std::nullopt);

// The response to one parsed request, or nothing for a notification.
std::optional<Json> dispatch_request(const Json& request, const ProtocolHooks& hooks);

// The response line (ending in a line feed) for the bytes read from one
// connection, or nothing when no response is due.
std::optional<std::string> respond_to_request(std::string_view received,
                                              const ProtocolHooks& hooks);

// Reads one request from `fd`: bytes up to and including the first line feed,
// at most k_max_request_bytes + 1 bytes without one, or up to end of input.
support::Result<std::string, support::OsError> read_request(int fd);

// Serves one admitted connection: timeouts, read, dispatch, write. The
// connection is closed by the caller's owner of `fd`.
support::Result<void, support::OsError> handle_connection(int fd, const ProtocolHooks& hooks);

// The audit line for `record`: `time` added, compact, line feed at the end.
std::string audit_line(Json record, std::uint64_t now);

// Appends the audit line for `record` to `fd` with one write; failures ignored.
void write_audit_record(int fd, const Json& record);

}  // namespace bridge
