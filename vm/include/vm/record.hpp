// RunRecord: what `quarro-vm` remembers of one run between invocations, and
// its JSON form (pretty, two-space indented, members sorted by name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/error.hpp"
#include "vm/settings.hpp"

namespace vm {

inline constexpr char k_phase_starting[] = "starting";
inline constexpr char k_phase_ready[] = "ready";
inline constexpr char k_phase_untracked[] = "untracked";  // rebuilt from a meta file only

struct RunRecord {
    std::string id;
    std::string domain;
    std::string alias;
    std::string created;        // local RFC 3339 time of the reservation
    std::string phase;          // starting, ready (untracked: never stored)
    std::uint64_t started = 0;  // ms since the epoch at the reservation
    std::uint16_t port = 0;     // host port forwarded to the guest's 22
    bool strict = true;         // host key pinned (yes) or accepted when new

    bool operator==(const RunRecord&) const = default;
};

// A fresh record in phase "starting", created and started now, strict.
RunRecord new_record(const VmSettings& settings, std::string_view id, std::uint16_t port);

// The record file's text: the eight members, sorted, two-space indented, and
// a final newline. Error: "serialize the run record".
VmResult<std::string> record_file_text(const RunRecord& record);

// The record in a file's text, validated; none for text that is not JSON or
// not a valid record. `parse_error` receives the parser's message when the
// text is not JSON at all.
enum class RecordProblem { not_json, invalid };
support::Result<RunRecord, RecordProblem> parse_record(std::string_view text,
                                                       std::string* parse_error = nullptr);

// Among the records in phase "ready", the one with the greatest `started`;
// on a tie the one later in the list.
std::optional<RunRecord> latest_ready(const std::vector<RunRecord>& records);

}  // namespace vm
