// A temporary directory that removes itself with everything in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace harness {

class TempDir {
public:
    // Creates a fresh directory (mode 0700) below `parent` with mkdtemp. The
    // path is canonical from the start, so that expected canonical paths can
    // be built by appending.
    static support::Result<TempDir> create(const std::string& parent = "/tmp",
                                           const std::string& prefix = "quarro-test-");
    // As create() with its defaults; a test cannot go on without its
    // directory, so a failure aborts the test program.
    TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    // Removes the tree; never descends into a directory that is a mount point
    // (whatever is mounted there is not the test's to delete), never follows a
    // symbolic link.
    ~TempDir();

    const std::string& path() const { return path_; }
    // path() joined with a relative name.
    std::string operator/(std::string_view name) const;
    std::string at(std::string_view relative) const;

    // The helpers below build a test's files; a failure aborts the test
    // program, since the test would check something else than it means to.

    // Creates the directory `relative` and its parents, gives it `mode`;
    // returns its path.
    std::string make_dir(std::string_view relative, mode_t mode = 0755) const;
    // Writes `bytes` to the file `relative` with `mode`; returns its path.
    std::string write_file(std::string_view relative, std::string_view bytes,
                           mode_t mode = 0644) const;
    // The bytes of the file `relative`; empty when it cannot be read.
    std::string read_file(std::string_view relative) const;
    // A symbolic link `relative` pointing at `target`; returns its path.
    std::string make_symlink(std::string_view relative, const std::string& target) const;

    // Gives the directory itself to `uid`:`gid` with `mode`.
    support::Result<void> chown(uid_t uid, gid_t gid, mode_t mode = 0755) const;

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    void remove();

    std::string path_;
};

// Removes `path` and everything below it as TempDir does; a missing path is
// success. The error names the first entry that could not be removed.
support::Result<void> remove_tree(const std::string& path);

}  // namespace harness
