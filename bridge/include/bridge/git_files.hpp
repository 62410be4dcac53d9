// The git files the bridge reads and writes itself, never through git: the
// export's refs, configuration and objects (data the agent writes, read
// through descriptors without following links), and the bridge's own bare
// repository, from which every credentialed git command runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace bridge {

// Opens `path` below the directory `base_fd` without following any symbolic
// or magic link and without leaving it (openat2 RESOLVE_BENEATH); `flags` as
// for openat.
support::Result<support::UniqueFd, support::OsError> open_beneath(int base_fd,
                                                                  std::string_view path, int flags);

// Opens `path` from `base_fd` (AT_FDCWD or a directory) without following any
// symbolic or magic link on it (openat2 RESOLVE_NO_SYMLINKS).
support::Result<support::UniqueFd, support::OsError> open_without_links(int base_fd,
                                                                        std::string_view path,
                                                                        int flags);

// What a ref holds: a commit id or the name of another ref.
struct RefValue {
    std::optional<std::string> id;      // lower-case hexadecimal object name
    std::optional<std::string> target;  // "refs/..." of a symbolic ref
};

// The common git directory of a repository in an export, opened once.
class ExportGitDir {
public:
    // `directory` must be a directory owned by `owner`.
    static support::Result<ExportGitDir, std::string> adopt(support::UniqueFd directory,
                                                            uid_t owner);

    // The ref named `name` (checked by the caller: no "..", no leading "/"):
    // the loose file below refs/, else its line in packed-refs; absent when
    // neither holds it. An error for a file that is no regular file or holds
    // no ref.
    support::Result<std::optional<RefValue>, std::string> read_ref(std::string_view name) const;

    // The bytes of the repository's own configuration file (at most 1 MiB).
    support::Result<std::string, std::string> read_config() const;

    // True when objects/info holds an alternates or http-alternates entry.
    support::Result<bool, std::string> has_alternates() const;

    // Copies the loose objects and the packs (.pack and .idx) the bridge's
    // repository at `objects_fd` lacks; drops its packs the export no longer
    // has. Nothing else of objects/ (alternates, commit-graph, bitmaps,
    // multi-pack-index, .keep, .promisor) is copied.
    support::Result<void, std::string> copy_objects_to(int objects_fd) const;

private:
    explicit ExportGitDir(support::UniqueFd directory) : directory_(std::move(directory)) {}
    support::UniqueFd directory_;
};

// The bridge's own bare repository for the export `export_name`, below
// `state_dir` (a directory of the human the agent cannot reach): created when
// missing, its configuration rewritten to one remote "origin" with the URL
// `origin_url` and nothing else. Returns its path; `objects` receives its
// object directory.
support::Result<std::string, std::string> prepare_push_repository(const std::string& state_dir,
                                                                  std::string_view export_name,
                                                                  std::string_view origin_url,
                                                                  support::UniqueFd& objects);

// The bridge's state directory, $XDG_STATE_HOME/quarro/bridge (absolute
// XDG_STATE_HOME only) or $HOME/.local/state/quarro/bridge; absent without
// an absolute HOME. prepare_push_repository creates it on first use (0700;
// quarro/ and bridge/ must be the human's own).
std::optional<std::string> bridge_state_path();

}  // namespace bridge
