// The origin record: the snapshot of a repository's `origin` URL that the
// capability bridge holds an open_pr request against. `quarro` only writes it.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// A JSON string literal as a compact writer writes it: quotation mark,
// reverse solidus and control characters escaped, everything else unchanged.
// `text` must be valid UTF-8.
std::string json_string(std::string_view text);

// {"source":<host directory>,"remote":<remote>} and a line feed.
std::string origin_record_line(std::string_view host_directory, std::string_view remote);

// The remote as recorded from `git config --get remote.origin.url` output:
// lossy UTF-8, trailing "\n" removed; empty means absent.
std::string remote_from_git_output(std::string_view output);

// Writes <bridge directory>/origins/<export name> for the export at
// `agent_side_path` (atomically: temporary file, fsync, rename), or removes
// it when the host directory has no origin remote. False when the record
// could not be brought up to date (symbolic links in the way, a host path
// that is not UTF-8, an I/O error).
bool write_origin_record(std::string_view bridge_directory, std::string_view agent_side_path,
                         std::string_view host_directory);

}  // namespace cli
