// The private temporary directory a command prepares its files in. It lives
// exactly as long as the WorkDir object: every exit path removes it with its
// contents.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vm/error.hpp"

namespace vm {

class WorkDir {
public:
    explicit WorkDir(std::string path) : path_(std::move(path)) {}
    WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    WorkDir& operator=(WorkDir&&) = delete;
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir();

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// A new directory <system temporary directory>/<prefix><six random
// alphanumerics>, mode 0700. Error: "create a temp directory" with the system
// error as cause.
VmResult<WorkDir> create_work_dir(std::string_view prefix);

// Writes `text` to `path`, replacing any content, and gives the file `mode`
// (the umask aside). Error: "write <path>" with the system error as cause.
VmResult<void> write_text_file(const std::string& path, std::string_view text, mode_t mode = 0600);

}  // namespace vm
