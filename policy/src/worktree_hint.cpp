// The refusal for a path that is no live export, with a hint for the agent's
// linked worktrees: their .git file names the git directory of the checkout
// that should have been passed instead.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "names/shared_names.hpp"
#include "policy/request_path.hpp"
#include "support/file.hpp"
#include "support/path.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

constexpr std::string_view k_generic_hint =
    "this is a git worktree, not an export; pass the exported main checkout as `repo` and the "
    "worktree's branch name as `branch`";

// A .git file is a line or two; the agent owns these files, so anything but a
// small regular file (a FIFO, a link to /dev/zero) is treated as unreadable.
constexpr off_t k_max_git_file_bytes = 64 * 1024;

std::optional<std::string> read_git_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > k_max_git_file_bytes)
        return std::nullopt;
    auto bytes = support::read_up_to(fd.get(), static_cast<std::size_t>(k_max_git_file_bytes));
    if (!bytes.ok() || bytes->size() > static_cast<std::size_t>(k_max_git_file_bytes) ||
        !support::is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(bytes).value();
}

enum class GitdirLine { none, empty, value };

// The value of the first line of `text` that starts with "gitdir:" (lines of
// fewer than 7 bytes skipped), trimmed.
GitdirLine find_gitdir(std::string_view text, std::string_view& value) {
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= 7 && line.starts_with("gitdir:")) {
            value = support::trim(line.substr(7));
            return value.empty() ? GitdirLine::empty : GitdirLine::value;
        }
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return GitdirLine::none;
}

std::string parent_of(const std::string& normalized) {
    const std::size_t slash = normalized.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : normalized.substr(0, slash);
}

std::string worktree_hint(const std::string& path, std::string_view coding_root,
                          const std::vector<MountEntry>& table) {
    const std::string worktrees =
        support::join_path(support::normalize_path(coding_root), names::k_worktrees_name);
    for (std::string dir = path;
         support::path_within(dir, worktrees) && !support::paths_equal(dir, worktrees);
         dir = parent_of(dir)) {
        const auto text = read_git_file(support::join_path(dir, ".git"));
        if (!text) continue;
        std::string_view value;
        if (find_gitdir(*text, value) != GitdirLine::value) continue;
        const std::string gitdir = support::normalize_path(
            value.front() == '/' ? std::string(value) : support::join_path(dir, value));
        const MountEntry* entry = deepest_export_containing(gitdir, coding_root, table);
        if (!entry) break;
        return "this is a git worktree, not an export; pass the exported main checkout " +
               entry->mount_point + " as `repo` and the worktree's branch name as `branch`";
    }
    return std::string(k_generic_hint);
}

}  // namespace

Refusal not_exported_refusal(std::string_view normalized_path, std::string_view coding_root,
                             const std::vector<MountEntry>& table) {
    const std::string path(normalized_path);
    std::string message = "not a live quarro export: " + support::decode_utf8_lossy(path);
    const std::string worktrees =
        support::join_path(support::normalize_path(coding_root), names::k_worktrees_name);
    if (support::path_within(path, worktrees) && !support::paths_equal(path, worktrees))
        message += " \xE2\x80\x94 " + worktree_hint(path, coding_root, table);  // em dash
    return Refusal{RefusalKind::not_exported, std::move(message)};
}

}  // namespace policy
