// The origin record quarro wrote when it exported a project, and the check
// that the repository's configured origin is still the one recorded then.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy/refusal.hpp"

namespace policy {

// What an origin record holds.
struct OriginRecord {
    std::string source;  // the host directory it was written for
    std::string remote;  // the origin URL
};

// The two members of a record's text; absent when the text is not a JSON
// object holding both as strings. Other members are ignored.
std::optional<OriginRecord> parse_origin_record(std::string_view text);

// The recorded remote of the export named `export_name`, read from the file of
// that name in the origins directory `origins_dir_fd` (never through a
// symbolic link). Refused when the record is missing, unreadable or malformed,
// when it was written for another host directory than `host_source`, or when
// it records no remote.
Checked<std::string> read_origin_record(int origins_dir_fd, std::string_view export_name,
                                        const std::string& host_source);

// Holds the output of `git config --get-all remote.origin.url` (run with exit
// status 0) against the recorded remote: exactly one non-empty line, equal to
// it byte for byte.
Checked<void> compare_configured_origin(std::string_view config_output,
                                        std::string_view recorded_remote);

}  // namespace policy
