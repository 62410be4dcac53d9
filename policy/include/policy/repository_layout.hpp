// The layout of the repository a request names: its root inside the export,
// its git directory inside an export the bridge's user owns, and no symbolic
// link or alternate through which git would read outside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/mount_table.hpp"
#include "policy/refusal.hpp"

namespace policy {

// `repository_root`, `common_dir` and `git_dir` as git printed them (absolute);
// `host_source` is the export's canonical host directory. Returns the
// canonical repository root, in which every later git command runs.
Checked<std::string> check_repository_layout(
    const std::string& repository_root, const std::string& common_dir, const std::string& git_dir,
    const std::string& host_source, std::string_view coding_root,
    const std::vector<MountEntry>& table, uid_t bridge_uid);

// Where a git directory (canonical) lies on the human's side: the export
// source that holds it (its own host directory or another export of the
// bridge's user) and its path relative to that source ("" for the source
// itself). A directory reached through the agent's side of an export is judged
// by the host directory it shows.
struct GitDirectoryPlace {
    std::string source;
    std::string relative;
};
Checked<GitDirectoryPlace> locate_git_directory(const std::string& directory,
                                                const std::string& host_source,
                                                std::string_view coding_root,
                                                const std::vector<MountEntry>& table,
                                                uid_t bridge_uid);

// No symbolic link among the git files git reads, no alternates, nothing
// symlinked below objects/ or refs/, and for a linked worktree no symbolic
// link among its own git files. Takes canonical paths.
Checked<void> check_git_files(const std::string& common_dir, const std::string& git_dir);

}  // namespace policy
