/*
 * Drives handle_line, which takes one raw input line and returns the response line, or nothing
 * when no reply is due. A ServerContext joins a ResourceContext (coding root and mount-table path)
 * to a BridgeCaller; the tests plug in a stub caller that records each forwarded argument object,
 * so they can check whether and how tools/call reached it. Responses are compared as exact text,
 * so key order and escaping are part of what is pinned.
 */
#include "mcp/line_handler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mcp {
namespace {

// Records the arguments it is given and answers with a fixed outcome.
class StubBridge final : public BridgeCaller {
public:
    explicit StubBridge(ToolOutcome answer) : answer_(std::move(answer)) {}
    // Records the arguments as sorted compact text so tests can compare them as strings, then
    // returns the same outcome on every call.
    ToolOutcome call_tool(const Json& arguments) override {
        calls.push_back(support::write_json(arguments));
        return answer_;
    }
    // One entry per call_tool, in order of arrival.
    std::vector<std::string> calls;

private:
    ToolOutcome answer_;
};

// An input line and the exact response expected; nullopt means no response is written at all.
struct Row {
    std::string input;
    std::optional<std::string> output;
};

// The mount-table path does not exist, so any resources/read that gets far enough reports an error
// instead of reading the host's table.
const ResourceContext k_no_mount_table{"/var/lib/opencode-agent/coding", "/nonexistent/mountinfo"};

void check_rows(const std::vector<Row>& rows, BridgeCaller& bridge) {
    // One context serves all rows, so they run in order against the same bridge and its recorded
    // calls accumulate.
    ServerContext context{k_no_mount_table, bridge};
    for (const Row& row : rows) {
        EXPECT_EQ(handle_line(row.input, context), row.output) << row.input;
    }
}

// Builds an expected error response with keys in sorted order: error, id, jsonrpc. The message is
// pasted in raw, so callers must pass text already escaped for JSON.
std::string error_line(const std::string& id, int code, const std::string& message) {
    return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
           "\"},\"id\":" + id + ",\"jsonrpc\":\"2.0\"}";
}

TEST(LineHandler, FramingAndDispatch) {
    StubBridge bridge(Json::object());
    // Tail shared by every successful ping reply: an empty result object after the echoed id.
    const std::string pong = "\"jsonrpc\":\"2.0\",\"result\":{}}";
    // Blank lines of space, tab, CR or form feed are ignored, but a vertical tab is a parse error.
    // An id of any JSON type, null and objects included, is echoed back, objects with sorted keys;
    // the jsonrpc field is not checked and a trailing CR is tolerated. Without an id a request is
    // a notification and gets no reply even for an unknown method. With an id,
    // notifications/initialized still gets none while notifications/cancelled is method-not-found.
    // A non-string method is quoted via json_text, so a missing one shows as None.
    check_rows(
        {
            {"", std::nullopt},
            {"  \t\r\f", std::nullopt},
            {"\v", error_line("null", -32700, "parse error")},
            {"{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", "{\"id\":7," + pong},
            {"{\"id\":\"7\",\"method\":\"ping\"}\r", "{\"id\":\"7\"," + pong},
            {"{\"id\":null,\"method\":\"ping\"}", "{\"id\":null," + pong},
            {"{\"id\":{\"b\":[true],\"a\":1.5},\"method\":\"ping\"}",
             "{\"id\":{\"a\":1.5,\"b\":[true]}," + pong},
            {"{\"id\":-3,\"jsonrpc\":\"1.0\",\"method\":\"ping\"}", "{\"id\":-3," + pong},
            {"{\"method\":\"ping\"}", std::nullopt},
            {"{\"method\":\"no/such\"}", std::nullopt},
            {"{\"id\":1,\"method\":\"notifications/initialized\"}", std::nullopt},
            {"{\"id\":1,\"method\":\"notifications/cancelled\"}",
             error_line("1", -32601, "method not found: 'notifications/cancelled'")},
            {"[]", std::nullopt},
            {"[{\"method\":\"ping\"},{\"method\":\"notifications/initialized\"}]", std::nullopt},
            {"[1,{\"id\":1,\"method\":\"ping\"}]",
             "[" + error_line("null", -32600, "invalid request") + ",{\"id\":1," + pong + "]"},
            {"[[{\"id\":1,\"method\":\"ping\"}],{\"id\":2,\"method\":\"ping\"},{\"method\":"
             "\"ping\"}]",
             "[" + error_line("null", -32600, "invalid request") + ",{\"id\":2," + pong + "]"},
            {"1", error_line("null", -32600, "invalid request")},
            {"\"ping\"", error_line("null", -32600, "invalid request")},
            {"{\"id\":1", error_line("null", -32700, "parse error")},
            {"{\"id\":1,\"method\":\"Ping\"}", error_line("1", -32601, "method not found: 'Ping'")},
            {"{\"id\":1}", error_line("1", -32601, "method not found: None")},
            {"{\"id\":1,\"method\":null}", error_line("1", -32601, "method not found: null")},
            {"{\"id\":1,\"method\":5}", error_line("1", -32601, "method not found: 5")},
            {"{\"id\":1,\"method\":true}", error_line("1", -32601, "method not found: true")},
            {"{\"id\":1,\"method\":{\"b\":1,\"a\":[]}}",
             error_line("1", -32601, "method not found: {\\\"a\\\":[],\\\"b\\\":1}")},
            {"{\"id\":1,\"method\":\"prompts/list\"}",
             "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"prompts\":[]}}"},
        },
        bridge);
    // The batch rows above pin that only members needing a reply are answered, an empty or
    // all-notification batch yields nothing, and non-object members, nested arrays included,
    // become invalid-request entries with a null id. None of these rows may reach the bridge.
    EXPECT_TRUE(bridge.calls.empty());
}

TEST(LineHandler, InitializeNegotiatesTheVersion) {
    StubBridge bridge(Json::object());
    ServerContext context{k_no_mount_table, bridge};
    // Only the four listed versions are echoed; an unknown string, a non-string, a missing field,
    // array params or no params all fall back to the same default, the third version in the list.
    const struct {
        std::string params;
        std::string version;
    } rows[] = {
        {",\"params\":{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
        {",\"params\":{\"protocolVersion\":\"2025-03-26\"}", "2025-03-26"},
        {",\"params\":{\"protocolVersion\":\"2025-06-18\"}", "2025-06-18"},
        {",\"params\":{\"protocolVersion\":\"2025-11-25\"}", "2025-11-25"},
        {",\"params\":{\"protocolVersion\":\"2026-01-01\"}", "2025-06-18"},
        {",\"params\":{\"protocolVersion\":20241105}", "2025-06-18"},
        {",\"params\":{}", "2025-06-18"},
        {",\"params\":[\"2024-11-05\"]", "2025-06-18"},
        {"", "2025-06-18"},
    };
    for (const auto& row : rows) {
        const auto line =
            handle_line("{\"id\":1,\"method\":\"initialize\"" + row.params + "}", context);
        ASSERT_TRUE(line);
        // The response is parsed back so each result member can be checked on its own, whatever
        // else the result holds.
        const Json result = support::parse_json(*line)->at("result");
        EXPECT_EQ(result.at("protocolVersion"), row.version) << row.params;
        EXPECT_EQ(support::write_json(result.at("capabilities")),
                  "{\"resources\":{\"listChanged\":false},\"tools\":{\"listChanged\":false}}");
        EXPECT_EQ(support::write_json(result.at("serverInfo")),
                  "{\"name\":\"quarro\",\"version\":\"1.8.0\"}");
        EXPECT_TRUE(
            result.at("instructions").get<std::string>().starts_with("The quarro capability"));
    }
}

TEST(LineHandler, ToolCallChecksInOrderAndForwardsArgumentsUnchanged) {
    StubBridge bridge(Json::object());
    // Checks run in a fixed order: params must be an object, then the name must equal open_pr
    // exactly (case matters and a number is unknown), then arguments must be an object. A
    // well-formed call without an id gets no reply.
    check_rows(
        {
            {"{\"id\":1,\"method\":\"tools/call\"}",
             error_line("1", -32602, "params must be an object")},
            {"{\"id\":1,\"method\":\"tools/call\",\"params\":[]}",
             error_line("1", -32602, "params must be an object")},
            {"{\"id\":1,\"method\":\"tools/call\",\"params\":{}}",
             error_line("1", -32602, "unknown tool")},
            {"{\"id\":1,\"method\":\"tools/"
             "call\",\"params\":{\"name\":\"open_PR\",\"arguments\":{}}}",
             error_line("1", -32602, "unknown tool")},
            {"{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":1,\"arguments\":{}}}",
             error_line("1", -32602, "unknown tool")},
            {"{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"open_pr\"}}",
             error_line("1", -32602, "arguments must be an object")},
            {"{\"id\":1,\"method\":\"tools/"
             "call\",\"params\":{\"name\":\"open_pr\",\"arguments\":[]}}",
             error_line("1", -32602, "arguments must be an object")},
            {"{\"method\":\"tools/call\",\"params\":{\"name\":\"open_pr\",\"arguments\":{}}}",
             std::nullopt},
        },
        bridge);
    // Even the well-formed notification was not forwarded, so a tools/call without an id never
    // reaches the bridge.
    EXPECT_TRUE(bridge.calls.empty());

    ServerContext context{k_no_mount_table, bridge};
    // Unknown argument members such as "extra" are forwarded as they are, and the stub's empty
    // outcome becomes the result unchanged.
    const auto line = handle_line(
        "{\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"open_pr\",\"arguments\":"
        "{\"repo\":\"/x\",\"extra\":[1,{\"b\":2,\"a\":1}]}}}",
        context);
    EXPECT_EQ(line, "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}");
    EXPECT_EQ(bridge.calls,
              std::vector<std::string>{"{\"extra\":[1,{\"a\":1,\"b\":2}],\"repo\":\"/x\"}"});
}

TEST(LineHandler, ToolOutcomesBecomeResults) {
    const std::string call =
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"open_pr\",\"arguments\":{}}}";
    // A successful outcome's object becomes the result verbatim, extra members included.
    StubBridge success(*support::parse_json(
        "{\"content\":[{\"text\":\"{\\\"url\\\":\\\"u\\\"}\",\"type\":\"text\"}],\"isError\":false,"
        "\"extra\":1}"));
    check_rows(
        {{call,
          "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
          "\"{\\\"url\\\":\\\"u\\\"}\",\"type\":\"text\"}],\"extra\":1,\"isError\":false}}"}},
        success);
    // A failed outcome becomes a normal result rather than a JSON-RPC error: its message turns
    // into one text content item with isError true.
    StubBridge failure(support::fail_message("branch \"main\" is the default branch"));
    check_rows({{call,
                 "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"branch "
                 "\\\"main\\\" is the default branch\",\"type\":\"text\"}],\"isError\":true}}"}},
               failure);
}

TEST(LineHandler, Resources) {
    StubBridge bridge(Json::object());
    const std::string read = "{\"id\":3,\"method\":\"resources/read\"";
    // resources/list advertises one JSON resource. resources/read needs params to be an object
    // whose uri matches exactly, so case and a trailing slash matter. A matching read with an
    // unreadable mount table is an internal error (-32603) carrying the OS error text.
    check_rows(
        {
            {"{\"id\":3,\"method\":\"resources/list\"}",
             "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"resources\":[{\"description\":\"Read-"
             "only "
             "list of the live quarro exports: project name, agent-side path, and host source "
             "when it can be resolved. Worktrees under coding/worktrees/ are not "
             "exports.\",\"mimeType\":\"application/json\",\"name\":\"exports\",\"title\":\"Live "
             "quarro exports\",\"uri\":\"quarro://exports\"}]}}"},
            {read + "}", error_line("3", -32602, "unknown resource")},
            {read + ",\"params\":\"quarro://exports\"}",
             error_line("3", -32602, "unknown resource")},
            {read + ",\"params\":{}}", error_line("3", -32602, "unknown resource")},
            {read + ",\"params\":{\"uri\":\"quarro://exports/\"}}",
             error_line("3", -32602, "unknown resource")},
            {read + ",\"params\":{\"uri\":\"QUARRO://exports\"}}",
             error_line("3", -32602, "unknown resource")},
            {read + ",\"params\":{\"uri\":\"quarro://exports\"}}",
             error_line("3", -32603,
                        "could not read the mount table: No such file or directory (os error 2)")},
        },
        bridge);
}

TEST(LineHandler, TooLargeResponse) {
    // The reply to an over-long line has a null id because the request was never parsed, and it
    // reuses the parse-error code.
    EXPECT_EQ(too_large_response_line(), error_line("null", -32700, "request too large"));
}

}  // namespace
}  // namespace mcp
