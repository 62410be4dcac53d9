/*
 * Converts run records to and from their JSON file form. new_record fills in a fresh record for a
 * starting run, and record_file_text writes all eight fields. parse_record checks a file's text
 * field by field: id, port, domain, started, created and phase are required, while alias and
 * strict fall back to defaults. latest_ready picks the ready record that started last.
 */
#include "vm/record.hpp"

#include "support/json.hpp"
#include "vm/clock.hpp"
#include "vm/run_id.hpp"

namespace vm {

// A new record starts strict and in the starting phase. created is local-time text, and started is
// epoch milliseconds, the value that loaded records are sorted by.
RunRecord new_record(const VmSettings& settings, std::string_view id, std::uint16_t port) {
    RunRecord record;
    record.id = std::string(id);
    record.domain = domain_name(settings, id);
    record.alias = alias_for(id);
    record.created = local_rfc3339_now();
    record.phase = k_phase_starting;
    record.started = epoch_millis_now();
    record.port = port;
    record.strict = true;
    return record;
}

// The keys written here are the ones parse_record reads back, so the two functions must change
// together.
VmResult<std::string> record_file_text(const RunRecord& record) {
    nlohmann::json object = nlohmann::json::object();
    object["alias"] = record.alias;
    object["created"] = record.created;
    object["domain"] = record.domain;
    object["id"] = record.id;
    object["phase"] = record.phase;
    object["port"] = record.port;
    object["started"] = record.started;
    object["strict"] = record.strict;
    auto text = support::write_json_strict(object, support::JsonLayout::indented);
    if (!text) return support::fail(Error{"serialize the run record", {text.error().message}});
    return *text + "\n";
}

namespace {

// Only unsigned JSON numbers pass, so -1 and 3.5 are rejected. nlohmann stores a non-negative
// integer parsed from text as unsigned, so such values are accepted.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

// Returns null for a missing key; the caller checks is_object before the first lookup.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

support::Result<RunRecord, RecordProblem> parse_record(std::string_view text,
                                                       std::string* parse_error) {
    auto parsed = support::parse_json(text);
    if (!parsed) {
        // parse_error receives the parser's reason only when the text is not JSON; structural
        // problems give RecordProblem::invalid with no text.
        if (parse_error != nullptr) *parse_error = parsed.error().reason;
        return support::fail(RecordProblem::not_json);
    }
    const nlohmann::json& object = *parsed;
    const auto invalid = [] { return support::fail(RecordProblem::invalid); };
    if (!object.is_object()) return invalid();

    RunRecord record;
    const auto* id = member(object, "id");
    if (id == nullptr || !id->is_string()) return invalid();
    record.id = id->get<std::string>();
    // The id must pass validate_run_id, so a record whose id other code would reject never loads.
    if (!validate_run_id(record.id)) return invalid();

    const auto* port = member(object, "port");
    const auto port_value = port != nullptr ? non_negative_integer(*port) : std::nullopt;
    // Out-of-range ports are rejected before narrowing to 16 bits; for example, 70000 is invalid
    // instead of wrapping to 4464.
    if (!port_value || *port_value < 1 || *port_value > 65535) return invalid();
    record.port = static_cast<std::uint16_t>(*port_value);

    const auto* alias = member(object, "alias");
    // A missing or non-string alias is not an error; the alias is derived from the id instead.
    record.alias =
        alias != nullptr && alias->is_string() ? alias->get<std::string>() : alias_for(record.id);

    const auto* domain = member(object, "domain");
    if (domain == nullptr || !domain->is_string()) return invalid();
    record.domain = domain->get<std::string>();

    const auto* started = member(object, "started");
    const auto started_value = started != nullptr ? non_negative_integer(*started) : std::nullopt;
    if (!started_value) return invalid();
    record.started = *started_value;

    const auto* created = member(object, "created");
    const auto* phase = member(object, "phase");
    if (created == nullptr || !created->is_string() || phase == nullptr || !phase->is_string())
        return invalid();
    record.created = created->get<std::string>();
    record.phase = phase->get<std::string>();

    const auto* strict = member(object, "strict");
    // strict defaults to true when the key is absent or not a boolean, the same value new_record
    // sets.
    record.strict = strict != nullptr && strict->is_boolean() ? strict->get<bool>() : true;
    return record;
}

std::optional<RunRecord> latest_ready(const std::vector<RunRecord>& records) {
    const RunRecord* best = nullptr;
    for (const RunRecord& record : records) {
        if (record.phase != k_phase_ready) continue;
        // Because the comparison is >=, a later record with an equal start time replaces an
        // earlier one, so ties go to the last record in the list.
        if (best == nullptr || record.started >= best->started) best = &record;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace vm
