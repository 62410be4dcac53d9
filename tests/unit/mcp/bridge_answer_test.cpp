/*
 * Tests how one line from the bridge is judged. interpret_bridge_answer sorts it into a
 * not-exported pass, a decided result or a decided failure. undecided_message picks what to say
 * when no bridge decided, from the count of transport failures and the not-exported messages
 * collected. describe flattens a verdict into one string, so each row is a single comparison.
 */
#include "mcp/bridge_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcp {
namespace {

// "pass: <message>", "ok: <result JSON>" or "fail: <message>".
std::string describe(const BridgeVerdict& verdict) {
    if (const auto* passed = std::get_if<NotExported>(&verdict)) return "pass: " + passed->message;
    const ToolOutcome& outcome = std::get<Decided>(verdict).outcome;
    if (outcome.ok()) return "ok: " + support::write_json(*outcome);
    return "fail: " + outcome.error().message;
}

// A pass needs an error object whose data.quarro is exactly not-exported, letter case included.
// Other errors fail with their message: a non-string renders as 7, None, False or [1], and a
// missing one falls back to a fixed text. A result object is ok unless isError is truthy. 0, empty
// text and null are not truthy, while true, 1, yes and [0] are. The failure text then joins, with
// newlines, the string texts of items of type text. Whitespace around the line, carriage returns
// included, is trimmed.
TEST(BridgeAnswer, Interpretation) {
    const struct {
        std::string line;
        std::string verdict;
    } rows[] = {
        {"{\"error\":{\"code\":-32000,\"data\":{\"quarro\":\"not-exported\"},\"message\":\"not "
         "here\"},\"id\":1,\"jsonrpc\":\"2.0\"}",
         "pass: not here"},
        {"{\"error\":{\"data\":{\"quarro\":\"not-exported\"}}}", "pass: "},
        {"{\"error\":{\"data\":{\"quarro\":\"not-exported\"},\"message\":7}}", "pass: 7"},
        {"{\"error\":{\"data\":{\"quarro\":\"NOT-EXPORTED\"},\"message\":\"m\"}}", "fail: m"},
        {"{\"error\":{\"data\":\"not-exported\",\"message\":\"m\"}}", "fail: m"},
        {"{\"error\":{\"code\":-32602,\"message\":\"unknown tool\"}}", "fail: unknown tool"},
        {"{\"error\":{\"message\":null}}", "fail: None"},
        {"{\"error\":{\"message\":false}}", "fail: False"},
        {"{\"error\":{\"message\":[1]}}", "fail: [1]"},
        {"{\"error\":{}}", "fail: quarro bridge error"},
        // An error member that is not an object is looked past.
        {"{\"error\":\"x\",\"result\":{\"a\":1}}", "ok: {\"a\":1}"},
        {"{\"result\":{\"content\":[{\"text\":\"{\\\"url\\\":\\\"u\\\"}\",\"type\":\"text\"}],"
         "\"isError\":false}}",
         "ok: "
         "{\"content\":[{\"text\":\"{\\\"url\\\":\\\"u\\\"}\",\"type\":\"text\"}],\"isError\":"
         "false}"},
        {"{\"result\":{}}", "ok: {}"},
        {"{\"result\":{\"isError\":0}}", "ok: {\"isError\":0}"},
        {"{\"result\":{\"isError\":\"\"}}", "ok: {\"isError\":\"\"}"},
        {"{\"result\":{\"isError\":null}}", "ok: {\"isError\":null}"},
        {"{\"result\":{\"content\":[{\"text\":\"a\",\"type\":\"text\"},{\"text\":\"b\",\"type\":"
         "\"image\"},{\"text\":1,\"type\":\"text\"},5,{\"type\":\"text\"},{\"text\":\"c\",\"type\":"
         "\"text\"}],\"isError\":true}}",
         "fail: a\nc"},
        {"{\"result\":{\"content\":[{\"text\":\"a\",\"type\":\"text\"}],\"isError\":\"yes\"}}",
         "fail: a"},
        {"{\"result\":{\"content\":[{\"text\":\"a\",\"type\":\"text\"}],\"isError\":[0]}}",
         "fail: a"},
        {"{\"result\":{\"content\":[],\"isError\":true}}", "fail: quarro bridge failed"},
        {"{\"result\":{\"content\":[{\"text\":\"\",\"type\":\"text\"}],\"isError\":1}}",
         "fail: quarro bridge failed"},
        {"{\"result\":{\"content\":\"text\",\"isError\":true}}", "fail: quarro bridge failed"},
        {"{\"result\":{\"isError\":true}}", "fail: quarro bridge failed"},
        {"{\"result\":[]}", "fail: quarro bridge returned no result"},
        {"{\"id\":1,\"jsonrpc\":\"2.0\"}", "fail: quarro bridge returned no result"},
        {"[]", "fail: quarro bridge sent an invalid response"},
        {"null", "fail: quarro bridge sent an invalid response"},
        {"{\"result\":", "fail: quarro bridge sent invalid JSON"},
        {"{\"a\":1}{\"b\":2}", "fail: quarro bridge sent invalid JSON"},
        {"\r", "fail: quarro bridge sent invalid JSON"},
        // Invalid UTF-8 is replaced before parsing, so it reaches the text.
        {"{\"error\":{\"message\":\"bad \xFF byte\"}}", "fail: bad \xEF\xBF\xBD byte"},
        {" {\"result\":{}} \r", "ok: {}"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(describe(interpret_bridge_answer(row.line)), row.verdict) << row.line;
}

// With no not-exported message, transport failures mean no bridge ran. Otherwise a generic
// not-an-export text is used, unless some message contains git worktree, matched case-sensitively.
// Then the longest such message wins, a later one on a tie, whatever the failure count.
TEST(BridgeAnswer, MessageWhenNoBridgeDecided) {
    const std::string none_running =
        "no running quarro bridge for this session — run `quarro` from the project checkout";
    const std::string not_export =
        "this repository is not a live quarro export; run `quarro` from the project checkout";
    const struct {
        std::size_t transport_failures;
        std::vector<std::string> not_exported;
        std::string message;
    } rows[] = {
        {1, {}, none_running},
        {3, {}, none_running},
        {0, {"a", "b"}, not_export},
        {2, {"a"}, not_export},
        {0,
         {"x", "use the git worktree's main checkout", "y"},
         "use the git worktree's main checkout"},
        {0, {"git worktree: long message", "git worktree short"}, "git worktree: long message"},
        {0, {"git worktree a", "git worktree b"}, "git worktree b"},
        {1, {"much longer message without the hint", "git worktree"}, "git worktree"},
        {0, {"Git Worktree"}, not_export},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(undecided_message(row.transport_failures, row.not_exported), row.message);
    }
}

}  // namespace
}  // namespace mcp
