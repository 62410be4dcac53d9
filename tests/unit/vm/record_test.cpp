/*
 * Tests the run record's JSON form and rules. record_file_text writes pretty, key-sorted JSON with
 * a trailing newline and fails on text that is not UTF-8. parse_record reads it back and reports a
 * RecordProblem that separates text that is not JSON from JSON that breaks the record's rules. It
 * fills alias and strict when they are missing or mistyped. Also covered: new_record from
 * settings, RFC 3339 formatting with offsets, and latest_ready choosing the newest ready record.
 */
#include "vm/record.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "vm/clock.hpp"
#include "vm_test_support.hpp"

namespace {

using vm::RecordProblem;
using vm::RunRecord;

// strict is false here, unlike the true parse_record supplies for a missing or mistyped strict, so
// a lost value would show in a round trip.
RunRecord sample() {
    return RunRecord{"ABC-1", "opencode-vm-ABC-1", "vm-abc-1", "2026-11-03T14:05:09+01:00",
                     "ready", 1793797509000,       4097,       false};
}

TEST(RecordText, PrettySortedWithTrailingNewline) {
    const auto text = vm::record_file_text(sample());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n"
              "  \"alias\": \"vm-abc-1\",\n"
              "  \"created\": \"2026-11-03T14:05:09+01:00\",\n"
              "  \"domain\": \"opencode-vm-ABC-1\",\n"
              "  \"id\": \"ABC-1\",\n"
              "  \"phase\": \"ready\",\n"
              "  \"port\": 4097,\n"
              "  \"started\": 1793797509000,\n"
              "  \"strict\": false\n"
              "}\n");
}

// The odd record carries a quote, a backslash and a non-ASCII UTF-8 sequence in domain, an empty
// created time, and the largest start time and port. Each must survive writing and parsing
// unchanged.
TEST(RecordText, RoundTrip) {
    std::vector<RunRecord> records = {sample()};
    RunRecord odd = sample();
    odd.domain = "d\"q\\u\xc3\xa9";
    odd.created = "";
    odd.phase = "starting";
    // The uint64 maximum; the written JSON number must parse back to the exact value.
    odd.started = 18446744073709551615u;
    odd.port = 65535;
    odd.strict = true;
    records.push_back(odd);
    for (const RunRecord& record : records) {
        const auto text = vm::record_file_text(record);
        ASSERT_TRUE(text.ok());
        const auto parsed = vm::parse_record(*text);
        ASSERT_TRUE(parsed.ok()) << *text;
        EXPECT_EQ(*parsed, record);
    }
}

// A lone 0xff byte is not valid UTF-8, so serializing fails with a fixed message.
TEST(RecordText, TextThatIsNotUtf8CannotBeSerialized) {
    RunRecord record = sample();
    record.domain = "bad\xff";
    const auto text = vm::record_file_text(record);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "serialize the run record");
}

// Every required member except port; record_with appends the port being tested.
const char* const k_valid_members =
    R"("id": "a", "domain": "opencode-vm-a", "created": "c", "phase": "ready", "started": 5)";

// Wraps the valid members in braces, adding ", extra" only when extra is non-empty.
std::string record_with(const std::string& extra) {
    return std::string("{") + k_valid_members + (extra.empty() ? "" : ", " + extra) + "}";
}

struct ValidationCase {
    std::string name;
    std::string text;
    std::optional<RecordProblem> problem;  // none: valid
};

// port must be a JSON integer in 1..=65535, so 4097.0 fails even though its value is whole.
// started must be a non-negative integer, id must pass run-id rules, and domain, created and phase
// must be strings. Extra members are ignored. Text that fails to parse, including bad UTF-8 inside
// a string or trailing garbage, is not_json rather than invalid.
TEST(RecordValidation, Table) {
    const std::vector<ValidationCase> cases = {
        {"complete", record_with(R"("port": 4097, "alias": "x", "strict": false)"), {}},
        {"extra members ignored", record_with(R"("port": 4097, "more": [1, {}])"), {}},
        {"port 1", record_with(R"("port": 1)"), {}},
        {"port 65535", record_with(R"("port": 65535)"), {}},
        {"port 0", record_with(R"("port": 0)"), RecordProblem::invalid},
        {"port 70000", record_with(R"("port": 70000)"), RecordProblem::invalid},
        {"port 65536", record_with(R"("port": 65536)"), RecordProblem::invalid},
        {"port fraction", record_with(R"("port": 4097.5)"), RecordProblem::invalid},
        {"port written as a float", record_with(R"("port": 4097.0)"), RecordProblem::invalid},
        {"port negative", record_with(R"("port": -4097)"), RecordProblem::invalid},
        {"port text", record_with(R"("port": "4097")"), RecordProblem::invalid},
        {"port missing", record_with(""), RecordProblem::invalid},
        {"started negative",
         R"({"id": "a", "domain": "d", "created": "c", "phase": "p", "started": -1, "port": 1})",
         RecordProblem::invalid},
        {"started fraction",
         R"({"id": "a", "domain": "d", "created": "c", "phase": "p", "started": 1.5, "port": 1})",
         RecordProblem::invalid},
        {"started missing",
         R"({"id": "a", "domain": "d", "created": "c", "phase": "p", "port": 1})",
         RecordProblem::invalid},
        {"id invalid",
         R"({"id": "-a", "domain": "d", "created": "c", "phase": "p", "started": 1, "port": 1})",
         RecordProblem::invalid},
        {"id not text",
         R"({"id": 7, "domain": "d", "created": "c", "phase": "p", "started": 1, "port": 1})",
         RecordProblem::invalid},
        {"domain missing", R"({"id": "a", "created": "c", "phase": "p", "started": 1, "port": 1})",
         RecordProblem::invalid},
        {"created not text",
         R"({"id": "a", "domain": "d", "created": null, "phase": "p", "started": 1, "port": 1})",
         RecordProblem::invalid},
        {"phase missing", R"({"id": "a", "domain": "d", "created": "c", "started": 1, "port": 1})",
         RecordProblem::invalid},
        {"array", "[]", RecordProblem::invalid},
        {"string", "\"a\"", RecordProblem::invalid},
        {"empty", "", RecordProblem::not_json},
        {"truncated", record_with(R"("port": 4097)").substr(0, 40), RecordProblem::not_json},
        {"trailing garbage", record_with(R"("port": 4097)") + " x", RecordProblem::not_json},
        {"invalid UTF-8 in a string",
         "{\"id\": \"a\", \"domain\": \"d\xff\", \"created\": \"c\", \"phase\": \"p\", "
         "\"started\": 1, \"port\": 1}",
         RecordProblem::not_json},
    };
    for (const auto& c : cases) {
        const auto parsed = vm::parse_record(c.text);
        if (!c.problem) {
            EXPECT_TRUE(parsed.ok()) << c.name;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.name;
            // The error value is the RecordProblem itself, compared directly.
            EXPECT_EQ(parsed.error(), *c.problem) << c.name;
        }
    }
}

// Mistyped alias and strict fall back to defaults instead of failing. alias becomes "vm-" plus the
// lowercased id (ABC-1 gives vm-abc-1), and strict becomes true.
TEST(RecordValidation, DefaultsForAliasAndStrict) {
    const auto parsed = vm::parse_record(
        R"({"id": "ABC-1", "domain": "d", "created": "c", "phase": "ready", "started": 3, "port": 22, "alias": 5, "strict": "no"})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->alias, "vm-abc-1");
    EXPECT_TRUE(parsed->strict);
    EXPECT_EQ(parsed->port, 22);
    EXPECT_EQ(parsed->started, 3u);

    const auto missing = vm::parse_record(
        R"({"id": "Q", "domain": "d", "created": "c", "phase": "ready", "started": 3, "port": 22})");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->alias, "vm-q");
    EXPECT_TRUE(missing->strict);
}

// An optional out-parameter receives the parser's message with its line and column.
TEST(RecordValidation, ParserMessageIsKept) {
    std::string message;
    const auto parsed = vm::parse_record("{", &message);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(message.rfind("parse error at line 1, column 2", 0), 0u) << message;
}

// new_record derives domain and lowercased alias from the id, starts in phase starting with strict
// set, and stamps a creation time with a numeric offset.
TEST(NewRecord, StartsStrictInPhaseStarting) {
    const auto s = vm_test::settings_in("/t");
    const RunRecord record = vm::new_record(s, "Run-1", 4100);
    EXPECT_EQ(record.id, "Run-1");
    EXPECT_EQ(record.domain, "opencode-vm-Run-1");
    EXPECT_EQ(record.alias, "vm-run-1");
    EXPECT_EQ(record.phase, "starting");
    EXPECT_EQ(record.port, 4100);
    EXPECT_TRUE(record.strict);
    EXPECT_GT(record.started, 1600000000000u);
    const std::regex rfc3339(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}");
    EXPECT_TRUE(std::regex_match(record.created, rfc3339)) << record.created;
}

// format_rfc3339 takes a broken-down time and an offset in seconds east of UTC and prints it as
// ±HH:MM. For example, -(3*3600 + 30*60) = -12600 s gives -03:30.
TEST(Clock, Rfc3339Offsets) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from 0 and tm_year from 1900, so these fields mean month 11 and the given
    // year.
    t.tm_mon = 10;
    t.tm_mday = 3;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(vm::format_rfc3339(t, 3600), "2026-11-03T14:05:09+01:00");
    EXPECT_EQ(vm::format_rfc3339(t, 0), "2026-11-03T14:05:09+00:00");
    EXPECT_EQ(vm::format_rfc3339(t, -(3 * 3600 + 30 * 60)), "2026-11-03T14:05:09-03:30");
    EXPECT_EQ(vm::format_rfc3339(t, 5 * 3600 + 45 * 60), "2026-11-03T14:05:09+05:45");
}

// Sample record with only id, phase and start time replaced.
RunRecord at(std::string id, std::string phase, std::uint64_t started) {
    RunRecord r = sample();
    r.id = std::move(id);
    r.phase = std::move(phase);
    r.started = started;
    return r;
}

// Only phase "ready" counts. Among ready records the greatest started wins whatever the list
// order, and on a tie the later entry wins. No ready record gives nullopt.
TEST(LatestReady, Table) {
    EXPECT_FALSE(vm::latest_ready({}).has_value());
    EXPECT_FALSE(vm::latest_ready({at("a", "starting", 9)}).has_value());
    EXPECT_EQ(
        vm::latest_ready({at("a", "ready", 1), at("b", "ready", 2), at("c", "starting", 3)})->id,
        "b");
    EXPECT_EQ(vm::latest_ready({at("b", "ready", 2), at("a", "ready", 1)})->id, "b");
    // Equal started: the later one in the list wins.
    EXPECT_EQ(vm::latest_ready({at("x", "ready", 5), at("y", "ready", 5)})->id, "y");
    EXPECT_EQ(vm::latest_ready({at("u", "untracked", 0)}).has_value(), false);
}

}  // namespace
