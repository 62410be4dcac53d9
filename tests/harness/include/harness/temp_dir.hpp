// A temporary directory that removes itself with everything in it.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/result.hpp"

namespace harness {

class TempDir {
public:
    // Creates a fresh directory (mode 0700) below `parent` with mkdtemp.
    static support::Result<TempDir> create(const std::string& parent = "/tmp",
                                           const std::string& prefix = "quarro-test-");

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
    std::string operator/(const std::string& name) const;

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
