/*
 * A temporary working directory and file writing. create_work_dir makes a uniquely named directory
 * with mkdtemp. WorkDir owns that path and removes the whole tree when destroyed. write_text_file
 * creates or truncates a file with exactly the given mode and refuses a symbolic link as the final
 * path part.
 */
#include "vm/work_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "vm/values.hpp"

namespace vm {

WorkDir::~WorkDir() {
    // An empty path means there is nothing to remove.
    if (path_.empty()) return;
    // remove_all does not follow symbolic links; a failure leaves the rest
    // behind, with nobody left to tell.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string WorkDir::file(std::string_view name) const {
    return join_path(path_, name);
}

VmResult<WorkDir> create_work_dir(std::string_view prefix) {
    std::error_code code;
    std::filesystem::path base = std::filesystem::temp_directory_path(code);
    // Falls back to /tmp when the system temp directory cannot be determined.
    if (code) base = "/tmp";
    std::string pattern = join_path(base.string(), std::string(prefix) + "XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail_with("create a temp directory", support::last_os_error());
    return WorkDir(std::move(pattern));
}

VmResult<void> write_text_file(const std::string& path, std::string_view text, mode_t mode) {
    // O_NOFOLLOW makes the open fail if the final path part is a symbolic link; O_TRUNC empties an
    // existing file.
    support::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
    if (!fd) return fail_with(fmt::format("write {}", display(path)), support::last_os_error());
    // The mode is meant as given, whatever the umask.
    if (::fchmod(fd.get(), mode) != 0)
        return fail_with(fmt::format("write {}", display(path)), support::last_os_error());
    if (auto written = support::write_all(fd.get(), text); !written)
        return fail_with(fmt::format("write {}", display(path)), written.error());
    // release hands the descriptor over first, so it is closed exactly once and a close error can
    // still be reported.
    if (::close(fd.release()) != 0)
        return fail_with(fmt::format("write {}", display(path)), support::last_os_error());
    return {};
}

}  // namespace vm
