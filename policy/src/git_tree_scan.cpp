/*
 * Walks a directory tree depth-first without following symbolic links below its root, and refuses
 * the tree when any entry below the root is a symbolic link, when it holds too many entries, or
 * when a directory cannot be opened or read. scan_git_tree builds one TreeScan per call. run opens
 * the root descriptor and drains a stack of relative paths, and list pushes each subdirectory it
 * finds back onto that stack. A root that is missing or is not a directory passes as having
 * nothing to check.
 */
#include "policy/git_tree_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// An entry of type other is counted but never descended into.
enum class EntryType { directory, symlink, other };

EntryType type_from_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

// The walk over one tree. Directories below the root are opened relative to
// the root's descriptor and never through a symbolic link in their last
// component.
class TreeScan {
public:
    explicit TreeScan(std::string_view display_name) : name_(display_name) {}

    Checked<void> run(const std::string& directory) {
        struct stat st;
        // stat and open follow links, so a root that is itself a symbolic link to a directory is
        // accepted; the no-follow rule holds only below it.
        if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
        root_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_) return validate_failure(errno);
        // pending_ is used as a stack, so the walk goes depth-first.
        pending_.emplace_back();  // the root itself, as the empty relative path
        while (!pending_.empty()) {
            const std::string relative = std::move(pending_.back());
            pending_.pop_back();
            TRY(list(relative));
        }
        return {};
    }

private:
    support::Failure<Refusal> validate_failure(int code) const {
        return refuse("could not validate git " + std::string(name_) + ": " +
                      support::os_error_text(code));
    }

    Checked<void> list(const std::string& relative) {
        // openat is given "." for the root because the root is stored as an empty relative path.
        const char* path = relative.empty() ? "." : relative.c_str();
        support::UniqueFd fd(
            ::openat(root_.get(), path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return validate_failure(errno);
        DirHandle dir(::fdopendir(fd.get()));
        if (!dir) return validate_failure(errno);
        // Released only after fdopendir succeeds; on failure `fd` still closes the descriptor.
        fd.release();  // the DIR owns it now

        for (;;) {
            // readdir returns null both at the end and on error, so only a nonzero errno tells
            // them apart.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) return validate_failure(errno);
                return {};
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // seen_ counts over the whole tree, files included, so the entry after
            // k_max_git_tree_entries refuses the scan.
            if (++seen_ > k_max_git_tree_entries)
                return refuse("refusing git " + std::string(name_) +
                              ": too many entries to validate");
            TRY_ASSIGN(const EntryType type, type_of(dir.get(), *entry));
            if (type == EntryType::other) continue;
            std::string child =
                relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            // The first symbolic link anywhere refuses the whole tree, and its name is decoded
            // lossily for the message.
            if (type == EntryType::symlink)
                return refuse("refusing a symlinked git " + std::string(name_) +
                              " entry: " + support::decode_utf8_lossy(child));
            pending_.push_back(std::move(child));
        }
    }

    // The entry's own type, from the listing when the file system reports it.
    Checked<EntryType> type_of(DIR* dir, const dirent& entry) const {
        switch (entry.d_type) {
            case DT_DIR:
                return EntryType::directory;
            case DT_LNK:
                return EntryType::symlink;
            case DT_UNKNOWN:
                break;
            default:
                return EntryType::other;
        }
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target.
        if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return validate_failure(errno);
        return type_from_mode(st.st_mode);
    }

    std::string_view name_;
    support::UniqueFd root_;
    std::vector<std::string> pending_;
    std::size_t seen_ = 0;
};

}  // namespace

Checked<void> scan_git_tree(const std::string& directory, std::string_view display_name) {
    return TreeScan(display_name).run(directory);
}

}  // namespace policy
