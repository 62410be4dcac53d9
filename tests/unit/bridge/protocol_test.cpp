/*
 * Tests the bridge's line-based JSON-RPC handling, where respond_to_request turns one request line
 * into at most one response line. It calls the open_pr, audit and log hooks only for a well-formed
 * open_pr tool call. A Recorder supplies those hooks, returns a preset outcome and records every
 * call as a string, so each test can compare both the exact reply and the order of side effects.
 * Table tests cover parse, shape and method errors, the size and nesting limits, and how each
 * open_pr outcome maps to a reply and an audit record. The last tests drive handle_connection and
 * read_request over a Unix socket pair.
 */
#include "bridge/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/json_text.hpp"
#include "support/unique_fd.hpp"

namespace {

using bridge::Json;
using bridge::OpenPrOutcome;

// Hooks that answer open_pr with a fixed outcome and record what happened.
struct Recorder {
    // Defaults to success so tests that only need a working tool can leave it alone; the outcome
    // tests overwrite it before calling respond.
    OpenPrOutcome outcome = OpenPrOutcome::succeeded("https://github.com/o/r/pull/1");
    std::vector<std::string> events;  // "open_pr <args>", "audit <record>", "log <text>"

    // The lambdas capture this, so the Recorder must outlive every use of the returned hooks;
    // respond builds a fresh set per request for that reason.
    bridge::ProtocolHooks hooks() {
        bridge::ProtocolHooks h;
        h.open_pr = [this](const Json& arguments) {
            // Arguments are re-serialized with write_json, which the tests show emits object keys
            // in sorted order, so expected strings list keys alphabetically.
            events.push_back("open_pr " + support::write_json(arguments));
            return outcome;
        };
        h.audit = [this](const Json& record) {
            events.push_back("audit " + support::write_json(record));
        };
        h.log = [this](std::string_view text) { events.push_back("log " + std::string(text)); };
        return h;
    }
};

std::string respond(Recorder& recorder, std::string_view line) {
    const auto response = bridge::respond_to_request(line, recorder.hooks());
    return response ? *response : "<none>";
}

// Request id 3 and tool open_pr; callers append an arguments object and then two closing braces
// for params and the request itself.
const std::string k_call_prefix =
    R"({"id":3,"method":"tools/call","params":{"name":"open_pr","arguments":)";

// Every case here ends before a tool runs, so each Recorder must stay empty. Unparsable input,
// including empty lines, two objects, trailing text, a trailing comma and invalid UTF-8, gives
// -32700 with a null id; parsable non-objects give -32600. A request without an id is a
// notification and gets nothing even if its method is bad, while an explicit null id is echoed.
// The reply always says jsonrpc 2.0 whatever the request claimed. Non-string methods are described
// as None, True, False, numbers or sorted compact JSON. Tool names match case-sensitively, and
// arguments given as a string are not parsed.
TEST(BridgeProtocol, ErrorTable) {
    struct Case {
        std::string request;
        std::string response;
    };
    const Case cases[] = {
        {"", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"\n", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"id\":1}{\"id\":2}\n",
         R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"id\":1} x",
         R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"id\":1,}\n",
         R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"id\":\"\xff\"}\n",
         R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"[1]\n",
         R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
        {"\"x\"",
         R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
        {"null",
         R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
        {" \t{\"method\":\"ping\"} \r\n", "<none>"},
        {"{\"method\":\"tools/call\"}", "<none>"},
        {"{\"id\":null,\"method\":\"ping\"}\n", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"{\"id\":{\"b\":1,\"a\":[{\"d\":1,\"c\":2}]},\"method\":\"ping\",\"jsonrpc\":\"1\"}",
         R"({"id":{"a":[{"c":2,"d":1}],"b":1},"jsonrpc":"2.0","result":{}})"},
        {"{\"id\":7,\"method\":\"tools/list\"}",
         R"({"error":{"code":-32601,"message":"method not found: 'tools/list'"},"id":7,"jsonrpc":"2.0"})"},
        {"{\"id\":7}",
         R"({"error":{"code":-32601,"message":"method not found: None"},"id":7,"jsonrpc":"2.0"})"},
        {"{\"id\":7,\"method\":null}",
         R"({"error":{"code":-32601,"message":"method not found: None"},"id":7,"jsonrpc":"2.0"})"},
        {"{\"id\":7,\"method\":5}",
         R"({"error":{"code":-32601,"message":"method not found: 5"},"id":7,"jsonrpc":"2.0"})"},
        {"{\"id\":7,\"method\":true}",
         R"({"error":{"code":-32601,"message":"method not found: True"},"id":7,"jsonrpc":"2.0"})"},
        {"{\"id\":7,\"method\":false}",
         R"({"error":{"code":-32601,"message":"method not found: False"},"id":7,"jsonrpc":"2.0"})"},
        {"{\"id\":7,\"method\":{\"z\":1,\"a\":\"\xc3\xa9\"}}",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: "
         "{\\\"a\\\":\\\"\xc3\xa9\\\",\\\"z\\\":1}\"},\"id\":7,\"jsonrpc\":\"2.0\"}"},
        {"{\"id\":\"a\",\"method\":\"tools/call\"}",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":"a","jsonrpc":"2.0"})"},
        {"{\"id\":\"a\",\"method\":\"tools/call\",\"params\":[]}",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":"a","jsonrpc":"2.0"})"},
        {"{\"id\":\"a\",\"method\":\"tools/call\",\"params\":{}}",
         R"({"error":{"code":-32602,"message":"unknown tool"},"id":"a","jsonrpc":"2.0"})"},
        {"{\"id\":\"a\",\"method\":\"tools/call\",\"params\":{\"name\":1,\"arguments\":{}}}",
         R"({"error":{"code":-32602,"message":"unknown tool"},"id":"a","jsonrpc":"2.0"})"},
        {"{\"id\":\"a\",\"method\":\"tools/"
         "call\",\"params\":{\"name\":\"open_PR\",\"arguments\":{}}}",
         R"({"error":{"code":-32602,"message":"unknown tool"},"id":"a","jsonrpc":"2.0"})"},
        {"{\"id\":\"a\",\"method\":\"tools/call\",\"params\":{\"name\":\"open_pr\"}}",
         R"({"error":{"code":-32602,"message":"arguments must be an object"},"id":"a","jsonrpc":"2.0"})"},
        {"{\"id\":\"a\",\"method\":\"tools/"
         "call\",\"params\":{\"name\":\"open_pr\",\"arguments\":\"{}\"}}",
         R"({"error":{"code":-32602,"message":"arguments must be an object"},"id":"a","jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        const std::string expected = c.response == "<none>" ? c.response : c.response + "\n";
        EXPECT_EQ(respond(recorder, c.request), expected) << c.request;
        EXPECT_TRUE(recorder.events.empty()) << c.request;  // no audit, no tool
    }
}

// The limit counts request bytes without the terminating line feed.
TEST(BridgeProtocol, SizeLimit) {
    Recorder recorder;
    // 1 MiB exactly, then a line feed: parsed.
    std::string request = "{\"id\":1,\"method\":\"ping\",\"pad\":\"";
    // The 2 reserves room for the closing quote and brace, so the finished text is exactly
    // k_max_request_bytes long.
    request += std::string(bridge::k_max_request_bytes - request.size() - 2, 'x');
    request += "\"}";
    ASSERT_EQ(request.size(), bridge::k_max_request_bytes);
    EXPECT_EQ(respond(recorder, request + "\n"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // Accepted with or without the line feed, so the line feed is not counted.
    EXPECT_EQ(respond(recorder, request), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // One byte more: too large, id null.
    EXPECT_EQ(respond(recorder, " " + request + "\n"),
              R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})"
              "\n");
}

// One case per outcome kind. Success returns a text content item holding a JSON object with the
// url; refused returns its message with isError true; not_exported becomes a JSON-RPC error -32000
// carrying a data marker. Internal hides its detail from both client and audit, records only the
// error name without branch or repo, and sends the detail to the log. Events always arrive as
// open_pr, then audit, then log if any.
TEST(BridgeProtocol, OpenPrOutcomes) {
    // Keys are already sorted so the re-serialized arguments in the open_pr event equal this text.
    const std::string arguments = R"({"body":"","branch":"feat/x","repo":"/c/p","title":"T"})";
    struct Case {
        OpenPrOutcome outcome;
        std::string response;
        std::string audit;
        std::string log;
    };
    const Case cases[] = {
        {OpenPrOutcome::succeeded("https://github.com/o/r/pull/9"),
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"url\":\"https://github.com/o/r/pull/9\"}","type":"text"}],"isError":false}})",
         R"({"branch":"feat/x","ok":true,"repo":"/c/p","url":"https://github.com/o/r/pull/9"})",
         ""},
        {OpenPrOutcome::refused("branch must \"start\""),
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"branch must \"start\"","type":"text"}],"isError":true}})",
         R"({"branch":"feat/x","error":"branch must \"start\"","kind":"error","ok":false,"repo":"/c/p"})",
         ""},
        {OpenPrOutcome::not_exported("not a live quarro export: /c/p"),
         R"({"error":{"code":-32000,"data":{"quarro":"not-exported"},"message":"not a live quarro export: /c/p"},"id":3,"jsonrpc":"2.0"})",
         R"({"branch":"feat/x","error":"not a live quarro export: /c/p","kind":"not-exported","ok":false,"repo":"/c/p"})",
         ""},
        {OpenPrOutcome::internal("OSError", "could not read /proc/self/mountinfo: secret"),
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"quarro bridge internal error; see the bridge log","type":"text"}],"isError":true}})",
         R"({"error":"OSError","kind":"internal","ok":false})",
         "unexpected error:\ncould not read /proc/self/mountinfo: secret\n"},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        recorder.outcome = c.outcome;
        EXPECT_EQ(respond(recorder, k_call_prefix + arguments + "}}\n"), c.response + "\n");
        std::vector<std::string> expected = {"open_pr " + arguments, "audit " + c.audit};
        if (!c.log.empty()) expected.push_back("log " + c.log);
        EXPECT_EQ(recorder.events, expected);
    }
}

// Audit fields are always strings: a null repo becomes "None", a true branch "True", an object its
// sorted compact JSON, and missing fields the empty string. Lengths are counted in characters, so
// a cut never splits a multi-byte sequence.
TEST(BridgeProtocol, AuditDescriptionsAndCuts) {
    Recorder recorder;
    // 499 ASCII characters, one two-byte character and "after" make 505 characters; the audit
    // keeps the first 500, ending on the whole two-byte character.
    recorder.outcome = OpenPrOutcome::refused(std::string(499, 'e') +
                                              "\xc3\xa9"
                                              "after");
    respond(recorder, k_call_prefix + R"({"repo":null,"branch":true}}})");
    // Only open_pr and audit: a refusal writes nothing to the log.
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1],
              "audit {\"branch\":\"True\",\"error\":\"" + std::string(499, 'e') +
                  "\xc3\xa9\",\"kind\":\"error\",\"ok\":false,\"repo\":\"None\"}");

    Recorder other;
    other.outcome = OpenPrOutcome::refused("no");
    // 199 ASCII characters plus two three-byte characters make 201; the audit keeps 200, so one
    // three-byte character survives intact.
    const std::string long_branch = std::string(199, 'b') + "\xe2\x82\xac\xe2\x82\xac";
    respond(other,
            k_call_prefix + R"({"repo":{"b":[1,2],"a":"x"},"branch":")" + long_branch + "\"}}}");
    ASSERT_EQ(other.events.size(), 2u);
    EXPECT_EQ(other.events[1],
              "audit {\"branch\":\"" + std::string(199, 'b') +
                  "\xe2\x82\xac\",\"error\":\"no\",\"kind\":\"error\",\"ok\":false,"
                  "\"repo\":\"{\\\"a\\\":\\\"x\\\",\\\"b\\\":[1,2]}\"}");

    Recorder missing;
    missing.outcome = OpenPrOutcome::refused("no");
    respond(missing, k_call_prefix + "{}}}");
    EXPECT_EQ(missing.events[1],
              R"(audit {"branch":"","error":"no","kind":"error","ok":false,"repo":""})");
}

// audit_line inserts the given seconds under "time", keeps keys sorted so it lands between ok and
// url, and ends the line with a line feed.
TEST(BridgeProtocol, AuditLineAddsTime) {
    Json record = Json::object();
    record["ok"] = true;
    record["url"] = "u";
    EXPECT_EQ(bridge::audit_line(record, 1700000000),
              "{\"ok\":true,\"time\":1700000000,\"url\":\"u\"}\n");
}

TEST(BridgeProtocol, NestingIsBounded) {
    Recorder recorder;
    // The outer object plus depth minus one nested arrays inside id give total depth depth; for
    // example nested(3) is {"id":[[]],"method":"ping"}.
    const auto nested = [](std::size_t depth) {
        return "{\"id\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               ",\"method\":\"ping\"}";
    };
    // At the limit the request parses and its id is echoed; rfind at position 0 checks only the
    // prefix of the reply.
    EXPECT_EQ(respond(recorder, nested(support::k_max_json_depth)).rfind("{\"id\":[[[", 0), 0u);
    EXPECT_EQ(respond(recorder, nested(support::k_max_json_depth + 1)),
              R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"
              "\n");
}

// Truncates by characters rather than bytes: a four-byte sequence counts as one, a limit past the
// end returns the whole text, and an invalid byte becomes one replacement character.
TEST(BridgeJsonText, CutCharacters) {
    EXPECT_EQ(bridge::cut_characters("abc", 2), "ab");
    EXPECT_EQ(bridge::cut_characters("abc", 5), "abc");
    EXPECT_EQ(bridge::cut_characters("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1), "\xf0\x9f\x98\x80");
    EXPECT_EQ(bridge::cut_characters("", 0), "");
    EXPECT_EQ(bridge::cut_characters("a\xff"
                                     "b",
                                     2),
              "a\xef\xbf\xbd");
}

// The whole connection on a socket pair: the request read up to its line
// feed, then one response line.
TEST(BridgeConnection, ReadsOneLineAndAnswers) {
    // Both requests go out in one write; only the first line is answered, and the second, which
    // would be an error, produces nothing.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    support::UniqueFd server(fds[0]), client(fds[1]);
    const std::string request = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2}\n";
    ASSERT_EQ(::write(client.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    Recorder recorder;
    ASSERT_TRUE(bridge::handle_connection(server.get(), recorder.hooks()).ok());
    // Closing the server end after handle_connection returns lets the client read the reply; a
    // single read suffices because the reply is far shorter than the buffer.
    server.reset();
    char buffer[256];
    const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// 17 chunks of 65536 bytes exceed the limit without any line feed, and read_request returns limit
// plus one bytes so the caller can tell an oversized line from one exactly at the limit.
TEST(BridgeConnection, LongLineWithoutLineFeedStopsAtTheLimit) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    support::UniqueFd server(fds[0]), client(fds[1]);
    // Writing runs on its own thread because the socket buffer fills long before the limit, and a
    // blocked send would otherwise deadlock the reader.
    std::thread writer([fd = client.get()] {
        const std::string chunk(65536, 'x');
        // Writes until the reader stops reading and closes.
        for (int i = 0; i < 17; ++i)
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        ::shutdown(fd, SHUT_WR);
    });
    auto got = bridge::read_request(server.get());
    // Closing the reader makes any send still blocked fail, and MSG_NOSIGNAL turns that into an
    // error return instead of SIGPIPE, so join can finish.
    server.reset();
    writer.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), bridge::k_max_request_bytes + 1);
}

}  // namespace
