/*
 * Creates directories recursively like mkdir -p, and removes files while treating an absent file
 * as success.
 */
#include "vm/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are stripped first: "a/b/" gives "a", "/x" gives "/", and "x" gives "", which
// ends the recursion.
std::string parent_of(const std::string& path) {
    std::string_view view = path;
    while (view.size() > 1 && view.back() == '/')
        view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(view.substr(0, slash));
}

}  // namespace

support::Result<void, support::OsError> create_directories(const std::string& path, mode_t mode) {
    if (path.empty()) return support::fail(support::OsError{ENOENT});
    // The direct mkdir is tried first; parents are made only after ENOENT.
    if (::mkdir(path.c_str(), mode) == 0) return {};
    const int code = errno;
    if (code == ENOENT) {
        const std::string parent = parent_of(path);
        if (!parent.empty() && parent != path) {
            TRY(create_directories(parent, mode));
            // If another process created the directory meanwhile, the is_directory check still
            // counts as success.
            if (::mkdir(path.c_str(), mode) == 0) return {};
            if (is_directory(path)) return {};
            return support::fail(support::last_os_error());
        }
    }
    // An existing directory counts as success; an existing non-directory returns the first mkdir
    // error.
    if (is_directory(path)) return {};
    return support::fail(support::OsError{code});
}

support::Result<void, support::OsError> remove_file_if_present(const std::string& path) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return support::fail(support::last_os_error());
}

}  // namespace vm
