#include "mcp/socket_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "support/path.hpp"
#include "support/unique_fd.hpp"

namespace mcp {
namespace {

constexpr std::string_view k_socket_suffix = ".sock";

// The names in the directory open as `fd` (which the listing takes over).
std::vector<std::string> list_names(support::UniqueFd fd) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return names;
    fd.release();  // now owned by `dir`
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

support::UniqueFd open_directory(int at, const std::string& path) {
    return support::UniqueFd(
        ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Status of `name` in the directory `at`, without following a symbolic link.
bool own_status(int at, const std::string& name, struct stat& st) {
    return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_socket_name(std::string_view name) {
    return name.ends_with(k_socket_suffix);
}

std::string child_path(const std::string& base, const std::string& name) {
    return support::join_path(base, name);
}

void add_sockets_in(int parent, const std::string& directory_path, const std::string& name,
                    std::vector<std::string>& found) {
    support::UniqueFd fd = open_directory(parent, name);
    if (!fd) return;
    const int at = fd.get();
    // The listing closes its descriptor; keep our own for the status reads.
    support::UniqueFd listing(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!listing) return;
    for (const std::string& entry : list_names(std::move(listing))) {
        struct stat st;
        if (!is_socket_name(entry) || !own_status(at, entry, st) || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        found.push_back(child_path(child_path(directory_path, name), entry));
    }
}

}  // namespace

std::vector<std::string> find_bridge_sockets(const std::string& directory) {
    std::vector<std::string> found;
    // The bridges directory itself may be reached through a symbolic link; the
    // entries inside it may not.
    support::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return found;
    support::UniqueFd listing(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return found;
    for (const std::string& name : list_names(std::move(listing))) {
        struct stat st;
        if (!own_status(fd.get(), name, st)) continue;
        if (S_ISDIR(st.st_mode)) {
            add_sockets_in(fd.get(), directory, name, found);
        } else if (is_socket_name(name) && S_ISSOCK(st.st_mode)) {
            found.push_back(child_path(directory, name));
        }
    }
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return support::compare_paths(a, b) < 0;
    });
    return found;
}

}  // namespace mcp
