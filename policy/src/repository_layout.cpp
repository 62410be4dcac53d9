/*
 * Checks that a git repository used by the bridge lies inside an export and has no links or
 * alternates leading elsewhere. check_repository_layout resolves the repository root, export root,
 * common directory and git directory, and requires the root to be within the export and the git
 * directory within the common directory. It then places the common directory under the host source
 * or another export owned by the bridge user, checks the git files, and returns the canonical
 * repository root.
 */
#include "policy/repository_layout.hpp"

#include <sys/stat.h>

#include <array>

#include "policy/canonical_path.hpp"
#include "policy/git_tree_scan.hpp"
#include "policy/request_path.hpp"
#include "support/path.hpp"

namespace policy {
namespace {

// lstat examines the link itself; a missing path or a failed lstat counts as no link.
bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A dangling symlink still counts as existing.
bool exists_no_follow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// canonicalize_lenient, or the refusal "<what>: <os error>".
Checked<std::string> resolve(const std::string& path, std::string_view what) {
    auto canonical = canonicalize_lenient(path);
    if (!canonical.ok())
        return refuse("could not resolve the " + std::string(what) + ": " +
                      canonical.error().message());
    return std::move(canonical).value();
}

}  // namespace

Checked<std::string> check_repository_layout(
    const std::string& repository_root, const std::string& common_dir, const std::string& git_dir,
    const std::string& host_source, std::string_view coding_root,
    const std::vector<MountEntry>& table, uid_t bridge_uid) {
    TRY_ASSIGN(std::string root, resolve(repository_root, "repository root"));
    TRY_ASSIGN(const std::string source, resolve(host_source, "export root"));
    if (!support::path_within(root, source)) return refuse("repository root is outside the export");
    TRY_ASSIGN(const std::string common, resolve(common_dir, "git common directory"));
    TRY_ASSIGN(const std::string git, resolve(git_dir, "git directory"));
    if (!support::path_within(git, common))
        return refuse("git directory is not under its common directory");

    // The common directory, not the git directory, must lie in an allowed export; for a linked
    // worktree it belongs to the main checkout.
    TRY(locate_git_directory(common, source, coding_root, table, bridge_uid));
    TRY(check_git_files(common, git));
    return root;
}

// The allowed roots are `host_source` first, then each export source owned by the bridge user, and
// the first root containing the location wins. A directory under `coding_root` is first mapped to
// its host path; if that mapping fails, the path is compared as given. For location "/srv/p/.git"
// and root "/srv/p" the result is ("/srv/p", ".git").
Checked<GitDirectoryPlace> locate_git_directory(const std::string& directory,
                                                const std::string& host_source,
                                                std::string_view coding_root,
                                                const std::vector<MountEntry>& table,
                                                uid_t bridge_uid) {
    std::vector<std::string> allowed{host_source};
    for (std::string& owned : owned_export_sources(table, coding_root, bridge_uid))
        allowed.push_back(std::move(owned));

    std::string location = directory;
    if (support::path_within(directory, coding_root)) {
        auto resolved = resolve_request_path(directory, coding_root, table, bridge_uid);
        if (resolved.ok()) location = std::move(resolved->host_path);
    }
    for (const std::string& allowed_root : allowed) {
        if (!support::path_within(location, allowed_root)) continue;
        // Leading slashes are stripped from what follows the root; a location equal to the root
        // gives "".
        std::string relative = location.substr(allowed_root.size());
        while (!relative.empty() && relative.front() == '/')
            relative.erase(0, 1);
        return GitDirectoryPlace{allowed_root, std::move(relative)};
    }
    return refuse(
        "git directory is not under an exported repository (for a linked worktree, export its "
        "main checkout too)");
}

// Core entries of the common directory may not be symlinks, and alternates files may not exist at
// all, even as dangling links. objects and refs are then scanned. When the git directory is the
// common directory the check ends there; otherwise the worktree's own files are also checked for
// links.
Checked<void> check_git_files(const std::string& common_dir, const std::string& git_dir) {
    for (const char* name : {"objects", "refs", "config", "HEAD", "packed-refs"})
        if (is_symlink(support::join_path(common_dir, name)))
            return refuse("refusing a symlinked git " + std::string(name));
    if (exists_no_follow(support::join_path(common_dir, "objects/info/alternates")) ||
        exists_no_follow(support::join_path(common_dir, "objects/info/http-alternates")))
        return refuse(
            "refusing a repository with git alternates; they can read objects outside the "
            "export");
    TRY(scan_git_tree(support::join_path(common_dir, "objects"), "objects"));
    TRY(scan_git_tree(support::join_path(common_dir, "refs"), "refs"));

    // Both sides are canonicalized, so two spellings of the same directory count as a main
    // checkout.
    if (support::paths_equal(canonicalize_or_normalize(git_dir),
                             canonicalize_or_normalize(common_dir)))
        return {};
    // A linked worktree: its own git directory sits below the common one.
    for (const char* name : {"HEAD", "index", "commondir", "gitdir", "packed-refs"})
        if (is_symlink(support::join_path(git_dir, name)))
            return refuse("refusing a symlinked worktree git " + std::string(name));
    return {};
}

}  // namespace policy
