/*
 * Pins how a tool call is framed for the bridge, how encoding failures and a missing bridges
 * directory surface, and which settings the environment produces. bridge_request_line takes only
 * the arguments object and must wrap it in a fixed tools/call envelope with id 1 and the open_pr
 * name, written as one compact line.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp/bridge_client.hpp"
#include "mcp/bridge_settings.hpp"

namespace mcp {
namespace {

TEST(BridgeRequest, OneCompactLineWithTheArgumentsUnchanged) {
    // Keys come back sorted at every level, including inside the nested object, while null, the
    // empty array and the number 7 pass through untouched; the line ends with exactly one line
    // feed.
    const auto line = bridge_request_line(
        *support::parse_json("{\"title\":7,\"repo\":\"/r\",\"nested\":{\"z\":null,\"a\":[]}}"));
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(
        *line,
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":"
        "{\"nested\":{\"a\":[],\"z\":null},\"repo\":\"/r\",\"title\":7},\"name\":\"open_pr\"}}"
        "\n");
}

TEST(BridgeRequest, ArgumentsThatCannotBeEncodedFailTheCall) {
    // A lone lead byte cannot be encoded, so the call yields an error instead of a line with
    // replaced bytes.
    const auto line = bridge_request_line(Json{{"repo", "\xC3"}});
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().message, "incomplete UTF-8 string; last byte: 0xC3");
}

TEST(BridgeRequest, NoBridgesDirectoryMeansNoCandidate) {
    BridgeSettings settings;
    settings.bridges_directory = "/nonexistent/bridges";
    // A directory that does not exist yields no socket candidates, so the call fails before any
    // connection attempt, with a message telling the user how to expose the bridge.
    const auto outcome = call_bridge_tool(settings, Json::object());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message,
              "no quarro bridge for this session — run `quarro` from the project checkout to "
              "expose it");
}

TEST(BridgeSettings, EnvironmentChoosesTheDirectory) {
    const struct {
        const char* value;  // null: unset
        std::string directory;
    } rows[] = {
        {nullptr, "/var/lib/opencode-agent/coding/.bridges"},
        {"", "/var/lib/opencode-agent/coding/.bridges"},
        {"/tmp/b", "/tmp/b"},
        {" ", " "},
    };
    for (const auto& row : rows) {
        // An empty value falls back to the default just like an unset one, but whitespace is taken
        // literally; the timeouts and the response cap never depend on the variable.
        if (row.value == nullptr) {
            ::unsetenv("QUARRO_BRIDGES");
        } else {
            ::setenv("QUARRO_BRIDGES", row.value, 1);
        }
        const BridgeSettings settings = bridge_settings_from_environment();
        EXPECT_EQ(settings.bridges_directory, row.directory);
        EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(2));
        EXPECT_EQ(settings.io_timeout, std::chrono::seconds(600));
        EXPECT_EQ(settings.max_response_bytes, 1'048'576u);
    }
    ::unsetenv("QUARRO_BRIDGES");
}

}  // namespace
}  // namespace mcp
