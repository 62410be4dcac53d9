/*
 * Checks three things: rendering the SSH client config from run records, removing managed marker
 * blocks from existing config text, and the per-run status text. render_ssh_config takes the
 * records plus the current config text and strips any managed blocks already in that text. It
 * returns a config made of fresh blocks for ready runs followed by the remaining user lines, and a
 * summary with one line per ready run. The record and block helpers build the inputs and the exact
 * expected block text, so each test compares whole strings.
 */
#include "vm/ssh_config.hpp"

#include <gtest/gtest.h>

namespace {

// The domain, alias and created text all derive from the id and started. created varies only in
// its last seconds digit, started % 10, so started 20 and 10 both give 0 and started 1 gives 1.
// strict defaults to true.
vm::RunRecord record(const std::string& id, std::uint64_t started, const char* phase,
                     std::uint16_t port, bool strict = true) {
    vm::RunRecord r;
    r.id = id;
    r.domain = "opencode-vm-" + id;
    r.alias = "vm-" + id;
    r.created = "2026-11-03T14:05:0" + std::to_string(started % 10) + "+01:00";
    r.phase = phase;
    r.started = started;
    r.port = port;
    r.strict = strict;
    return r;
}

std::string block(const std::string& marker, const std::string& host, const std::string& id,
                  int port, const char* checking) {
    return "# >>> opencode-vm:" + marker +
           " >>>\n"
           "# managed by quarro vm; quarro vm down removes this block\n"
           "Host " +
           host +
           "\n"
           "    HostName 127.0.0.1\n"
           "    Port " +
           std::to_string(port) +
           "\n"
           "    User agent\n"
           "    IdentityFile ~/.ssh/opencode-vm/" +
           id +
           "/id_ed25519\n"
           "    IdentitiesOnly yes\n"
           "    StrictHostKeyChecking " +
           checking +
           "\n"
           "    UserKnownHostsFile ~/.ssh/opencode-vm/" +
           id +
           "/known_hosts\n"
           "    LogLevel ERROR\n"
           "# <<< opencode-vm:" +
           marker + " <<<\n";
}

// Only "ready" runs get blocks, so the starting run c is left out. b has the latest start (20), so
// it gets both a "latest" block under host "vm" and its own run block. Run blocks follow newest
// first and the user text comes last. The summary lists a before b, and both show digit 0 because
// 10 and 20 share a last digit.
TEST(RenderSshConfig, TwoReadyRunsNewestFirstThenUserLines) {
    // Given out of order: b started later than a.
    const std::vector<vm::RunRecord> records{record("b", 20, "ready", 4098),
                                             record("a", 10, "ready", 4097),
                                             record("c", 30, "starting", 4099)};
    const auto texts = vm::render_ssh_config(records, "Host github.com\n  User git\n");
    EXPECT_EQ(texts.config,
              block("latest", "vm", "b", 4098, "yes") + block("run:b", "vm-b", "b", 4098, "yes") +
                  block("run:a", "vm-a", "a", 4097, "yes") + "Host github.com\n  User git\n");
    EXPECT_EQ(
        texts.summary,
        "id=a alias=vm-a domain=opencode-vm-a ssh_port=4097 started=2026-11-03T14:05:00+01:00\n"
        "id=b alias=vm-b domain=opencode-vm-b ssh_port=4098 started=2026-11-03T14:05:00+01:00\n");
}

// With equal started values, the later list entry y is treated as newest: it takes the latest
// block and its run block comes before x's. strict false renders accept-new instead of yes.
TEST(RenderSshConfig, EqualStartKeepsListOrderAndLastIsLatest) {
    const std::vector<vm::RunRecord> records{record("x", 5, "ready", 1),
                                             record("y", 5, "ready", 2, false)};
    const auto texts = vm::render_ssh_config(records, "");
    EXPECT_EQ(texts.config, block("latest", "vm", "y", 2, "accept-new") +
                                block("run:y", "vm-y", "y", 2, "accept-new") +
                                block("run:x", "vm-x", "x", 1, "yes"));
}

// A run that is not ready yields no block, and the old managed block in the existing text is
// stripped, so config and summary are both empty. With no records, CRLF endings become LF and a
// newline is added after the last line.
TEST(RenderSshConfig, NoReadyRunLeavesOnlyTheUserLines) {
    const std::vector<vm::RunRecord> records{record("s", 1, "starting", 4097)};
    const auto none = vm::render_ssh_config(records, block("run:old", "vm-old", "old", 1, "yes"));
    EXPECT_EQ(none.config, "");
    EXPECT_EQ(none.summary, "");
    const auto user = vm::render_ssh_config({}, "Host a\r\nHost b");
    EXPECT_EQ(user.config, "Host a\nHost b\n");
}

struct StripCase {
    const char* name;
    std::string text;
    std::string expected;
};

// A marker must start at column 0 with exactly one space after "#". Seventeen prefix characters
// are enough to match, and anything may follow them. A region is dropped together with both of its
// marker lines. An unterminated region drops the rest of the text, a stray end marker drops only
// its own line, and a second start inside a region is just swallowed until the first end. CRLF
// becomes LF, but a lone CR inside a line and empty lines are kept.
TEST(StripManagedBlocks, Cases) {
    const StripCase cases[] = {
        {"empty", "", ""},
        {"user lines around a block",
         "Host a\n# >>> opencode-vm:run:x >>>\nHost vm-x\n# <<< opencode-vm:run:x <<<\nHost b\n",
         "Host a\nHost b\n"},
        {"last line without newline", "Host a\n  User b", "Host a\n  User b\n"},
        {"crlf", "Host a\r\n# >>> opencode-vm\r\nx\r\n# <<< opencode-vm\r\nHost b\r\n",
         "Host a\nHost b\n"},
        {"unterminated region drops the rest",
         "keep\n# >>> opencode-vm:latest >>>\nHost vm\nmore\n", "keep\n"},
        {"stray end marker is dropped", "a\n# <<< opencode-vm:latest <<<\nb\n", "a\nb\n"},
        {"two spaces are no marker", "#  >>> opencode-vm\nx\n", "#  >>> opencode-vm\nx\n"},
        {"17 characters are enough", "# >>> opencode-vmANYTHING\nin\n# <<< opencode-vm\nout\n",
         "out\n"},
        {"16 characters are not", "# >>> opencode-v\nx\n", "# >>> opencode-v\nx\n"},
        {"indented marker is no marker", " # >>> opencode-vm\nx\n", " # >>> opencode-vm\nx\n"},
        {"empty lines stay", "\n\nHost a\n\n", "\n\nHost a\n\n"},
        {"lone carriage return stays", "a\rb\n", "a\rb\n"},
        {"nested start stays inside",
         "# >>> opencode-vm\n# >>> opencode-vm\nx\n# <<< opencode-vm\ny\n", "y\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::strip_managed_blocks(c.text), c.expected) << c.name;
}

// Feeding a rendered config back in as the existing text replaces its managed blocks rather than
// duplicating them. Stripping the result returns exactly the original user text.
TEST(StripManagedBlocks, IsIdempotentOnRenderedConfigs) {
    const std::vector<vm::RunRecord> records{record("a", 1, "ready", 4097)};
    const std::string user = "Host a\n  Port 2\n";
    const auto first = vm::render_ssh_config(records, user);
    const auto second = vm::render_ssh_config(records, first.config);
    EXPECT_EQ(first.config, second.config);
    EXPECT_EQ(vm::strip_managed_blocks(first.config), user);
}

// The status text is five key=value lines. The id keeps its case, alias is whatever the record
// holds, and started shows the record's created text. agent_relative_path joins the id and a file
// name under the agent's home-relative ssh directory.
TEST(RunStatusText, FiveLines) {
    auto r = record("Ab-1", 1, "ready", 4100);
    r.alias = "vm-ab-1";
    EXPECT_EQ(vm::run_status_text(r),
              "id=Ab-1\ndomain=opencode-vm-Ab-1\nalias=vm-ab-1\nssh_port=4100\n"
              "started=2026-11-03T14:05:01+01:00\n");
    EXPECT_EQ(vm::agent_relative_path("Ab-1", "known_hosts"),
              "~/.ssh/opencode-vm/Ab-1/known_hosts");
}

}  // namespace
