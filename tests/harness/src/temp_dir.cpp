/*
 * Creates canonical temporary directories and removes trees without crossing mounts or following
 * symbolic links. remove_tree checks the top path itself, then empty_directory walks each
 * directory through an open descriptor, using fstatat, openat and unlinkat relative to it,
 * refusing any mount root, recursing into subdirectories and removing each one once it is empty.
 * TempDir owns one path: moves hand it over and clear the source, while the destructor and move
 * assignment run remove_tree on it and ignore the result. The file-building helpers abort through
 * fail_setup on failure, whereas create and chown return errors.
 */
#include "harness/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace harness {
namespace {

std::string os_text() {
    return support::last_os_error().message();
}

// Whether the entry `name` of `dir_fd` is the root of a mount.
support::Result<bool> is_mount_root(int dir_fd, const char* name, const std::string& path) {
    // AT_NO_AUTOMOUNT keeps the check from triggering an automount on the entry.
    struct statx status {};
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &status) != 0)
        return support::fail_message(fmt::format("statx {}: {}", path, os_text()));
    // Both the mask and the attribute must have the bit; when the kernel does not report mount
    // roots, the mask bit is clear and the entry counts as not mounted.
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes everything inside the directory open at `dir_fd` (which it consumes).
support::Result<void> empty_directory(support::UniqueFd dir_fd, const std::string& path) {
    // fdopendir takes over the descriptor only when it succeeds, so the release comes after the
    // check; on failure the UniqueFd still closes it.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
    if (!dir) return support::fail_message(fmt::format("open directory {}: {}", path, os_text()));
    dir_fd.release();
    // The descriptor is borrowed from the DIR and stays valid while the DIR is open; every later
    // call is relative to it.
    const int fd = ::dirfd(dir.get());
    // Names are collected first: removing entries while reading the directory
    // may make readdir skip some.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // and only a non-zero errno afterwards means the read failed.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        return support::fail_message(fmt::format("read directory {}: {}", path, os_text()));

    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished between listing and stat is skipped rather than treated as an
            // error.
            if (errno == ENOENT) continue;
            return support::fail_message(fmt::format("stat {}: {}", child, os_text()));
        }
        // With AT_SYMLINK_NOFOLLOW a symbolic link to a directory reports as a link, so it is
        // unlinked below and its target is never entered.
        if (S_ISDIR(status.st_mode)) {
            TRY_ASSIGN(const bool mounted, is_mount_root(fd, name.c_str(), child));
            if (mounted)
                return support::fail_message(
                    fmt::format("not removing {}: something is mounted there", child));
            // O_NOFOLLOW makes the open fail if the entry was swapped for a symbolic link after
            // the stat.
            support::UniqueFd child_fd(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child_fd)
                return support::fail_message(fmt::format("open {}: {}", child, os_text()));
            // On any error inside, the walk stops at once and leaves the remaining entries in
            // place.
            TRY(empty_directory(std::move(child_fd), child));
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                return support::fail_message(fmt::format("remove {}: {}", child, os_text()));
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return support::fail_message(fmt::format("remove {}: {}", child, os_text()));
        }
    }
    return {};
}

// Aborts instead of reporting through GoogleTest, since it can run in constructors and outside any
// test body.
[[noreturn]] void fail_setup(const std::string& what) {
    std::fprintf(stderr, "test set-up failed: %s\n", what.c_str());
    std::abort();
}

}  // namespace

support::Result<void> remove_tree(const std::string& path) {
    struct stat status {};
    // lstat means a top-level symbolic link is itself unlinked, never followed.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};
        return support::fail_message(fmt::format("stat {}: {}", path, os_text()));
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0)
            return support::fail_message(fmt::format("remove {}: {}", path, os_text()));
        return {};
    }
    // The top path is checked for being a mount root too, not only the entries inside it.
    TRY_ASSIGN(const bool mounted, is_mount_root(AT_FDCWD, path.c_str(), path));
    if (mounted)
        return support::fail_message(
            fmt::format("not removing {}: something is mounted there", path));
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return support::fail_message(fmt::format("open {}: {}", path, os_text()));
    TRY(empty_directory(std::move(fd), path));
    if (::rmdir(path.c_str()) != 0)
        return support::fail_message(fmt::format("remove {}: {}", path, os_text()));
    return {};
}

support::Result<TempDir> TempDir::create(const std::string& parent, const std::string& prefix) {
    // mkdtemp fills the trailing six X characters in place, so the string's buffer must be
    // writable.
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return support::fail_message(
            fmt::format("create a directory in {}: {}", parent, os_text()));
    // realpath resolves any symbolic links in parent; if it fails, the directory just made is
    // removed so nothing is left behind.
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(pattern.c_str(), nullptr),
                                                          &std::free);
    if (!canonical) {
        const std::string error = fmt::format("resolve {}: {}", pattern, os_text());
        (void)::rmdir(pattern.c_str());
        return support::fail_message(error);
    }
    return TempDir(canonical.get());
}

TempDir::TempDir() {
    auto created = create();
    if (!created) fail_setup(created.error().message);
    // The path is taken with exchange, so the temporary's destructor finds it empty and does not
    // remove the directory.
    path_ = std::exchange(created->path_, {});
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The tree this object owned is removed before taking over the other one.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

void TempDir::remove() {
    if (path_.empty()) return;
    // A destructor cannot report; a failure leaves the rest of the tree in place
    // rather than reaching through a mount.
    (void)remove_tree(std::exchange(path_, {}));
}

std::string TempDir::operator/(std::string_view name) const {
    return at(name);
}

std::string TempDir::at(std::string_view relative) const {
    // Plain concatenation with no normalisation: at("a/b") gives "<path>/a/b", and a name with
    // ".." is passed through unchanged.
    return path_ + "/" + std::string(relative);
}

std::string TempDir::make_dir(std::string_view relative, mode_t mode) const {
    const std::string full = at(relative);
    std::error_code error;
    // An existing directory is not an error; the chmod below sets the mode only on the last
    // component, not on the parents it created.
    std::filesystem::create_directories(full, error);
    if (error) fail_setup(fmt::format("create directory {}: {}", full, error.message()));
    if (::chmod(full.c_str(), mode) != 0) fail_setup(fmt::format("chmod {}: {}", full, os_text()));
    return full;
}

std::string TempDir::write_file(std::string_view relative, std::string_view bytes,
                                mode_t mode) const {
    const std::string full = at(relative);
    {
        // trunc overwrites an existing file; the mode is applied afterwards with chmod, since the
        // stream creates the file with the process default.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) fail_setup(fmt::format("write {}", full));
    }
    if (::chmod(full.c_str(), mode) != 0) fail_setup(fmt::format("chmod {}: {}", full, os_text()));
    return full;
}

std::string TempDir::read_file(std::string_view relative) const {
    // A missing or unreadable file gives an empty stream and so an empty string, the same as an
    // empty file.
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TempDir::make_symlink(std::string_view relative, const std::string& target) const {
    const std::string full = at(relative);
    // symlink fails when `relative` already exists, which aborts through fail_setup.
    if (::symlink(target.c_str(), full.c_str()) != 0)
        fail_setup(fmt::format("symlink {}: {}", full, os_text()));
    return full;
}

support::Result<void> TempDir::chown(uid_t uid, gid_t gid, mode_t mode) const {
    // chown runs before chmod, so a failed chown leaves the directory's mode unchanged.
    if (::chown(path_.c_str(), uid, gid) != 0)
        return support::fail_message(fmt::format("chown {}: {}", path_, os_text()));
    if (::chmod(path_.c_str(), mode) != 0)
        return support::fail_message(fmt::format("chmod {}: {}", path_, os_text()));
    return {};
}

}  // namespace harness
