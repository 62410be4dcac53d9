// The origin record: the snapshot of a repository's `origin` URL that the
// capability bridge holds an open_pr request against. `quarro` only writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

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

// The origin URL the repository at `host_directory` configures (its
// .git/config, or a linked worktree's common one); empty when none, absent
// when there is no repository configuration there. The file is only read as
// data: git takes it on its standard input, follows no include and runs
// nothing of the repository.
std::optional<std::string> repository_origin(std::string_view host_directory);

// Whether this run may replace a record that differs from the repository.
enum class OriginAcceptance { keep, accept };

// What pin_origin_record found and did.
struct PinnedOrigin {
    enum class Outcome {
        unchanged,  // the record matches the repository, or neither names an origin
        recorded,   // a record was written (first use, or accepted)
        differs,    // the repository names another origin (or none); the record is kept
    };
    Outcome outcome = Outcome::unchanged;
    std::string export_name;
    std::string recorded;    // the record's remote after the call ("" when none)
    std::string configured;  // the repository's remote.origin.url ("" when none)
};

// The origin is pinned on first use, as ssh pins a host key: with no record
// for this host directory (none, or one written for another directory), the
// repository's remote.origin.url is written to <bridge directory>/origins/
// <export name> (temporary file, fsync, rename). An existing record is never
// replaced from the repository unless `acceptance` says so. The bridge
// directory is opened without following links and must be the caller's; the
// repository's configuration is read as data (git config --file -, which
// follows no include and runs nothing). The error says what went wrong.
support::Result<PinnedOrigin, std::string> pin_origin_record(std::string_view bridge_directory,
                                                             std::string_view agent_side_path,
                                                             std::string_view host_directory,
                                                             OriginAcceptance acceptance);

// The lines quarro prints for `pinned` (none when unchanged); agent-written
// text in them is shown escaped.
std::vector<std::string> origin_messages(const PinnedOrigin& pinned);

}  // namespace cli
