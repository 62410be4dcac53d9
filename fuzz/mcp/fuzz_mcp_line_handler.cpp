// Input lines through parsing and dispatch, with the bridge stubbed: every
// response must be one line of valid, compact JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/line_handler.hpp"
#include "mcp/line_transport.hpp"
#include "names/shared_names.hpp"

namespace {

// Answers by the arguments' size: a result object or a failure, alternately.
class StubBridge final : public mcp::BridgeCaller {
public:
    mcp::ToolOutcome call_tool(const mcp::Json& arguments) override {
        if (arguments.size() % 2 == 0) return mcp::Json{{"isError", false}, {"echo", arguments}};
        return support::fail_message("refused");
    }
};

void check_response(const std::string& line) {
    if (line.find('\n') != std::string::npos) std::abort();
    if (!support::parse_json(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    StubBridge bridge;
    // The resource reads the mount table, not the line: a missing table keeps the
    // runs fast and deterministic while the request checks are still exercised.
    mcp::ServerContext context{{std::string(names::k_coding_root), "/nonexistent/mountinfo"},
                               bridge};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.size() > mcp::k_max_line_bytes) {
            check_response(mcp::too_large_response_line());
            continue;
        }
        if (const auto response = mcp::handle_line(line, context)) check_response(*response);
    }
    return 0;
}
