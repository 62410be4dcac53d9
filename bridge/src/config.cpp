/*
 * Turns parsed options into the bridge's start-up state. The socket path is made absolute and
 * normalized, and its file name must be bridge-<digits>.sock. Its parent directory is opened once
 * and must be owned by the bridge's effective user, group-owned by allow_gid and have mode 0750.
 * Through that descriptor it then opens the origins directory, creating it when missing, and then
 * the audit log. Each failure ends start-up with a one-line message.
 */
#include "bridge/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "bridge/git_files.hpp"
#include "policy/mount_table.hpp"
#include "support/os_error.hpp"
#include "support/path.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace bridge {
namespace {

// Starts with 4096 bytes and doubles while getcwd reports ERANGE; any other error ends the search
// with its message. The result is cut at the terminating NUL.
support::Result<std::string, support::Error> current_directory() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return support::fail_message(support::last_os_error().message());
        buffer.resize(buffer.size() * 2);
    }
}

// For a normalized path, "bridge-1.sock" gives ".", "/bridge-1.sock" gives "/" and
// "/a/b/bridge-1.sock" gives "/a/b".
std::string parent_of(std::string_view normalized) {
    const std::size_t slash = normalized.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(normalized.substr(0, slash));
}

std::string_view file_name_of(std::string_view normalized) {
    // The root has no file name; the empty result then fails is_bridge_socket_name.
    if (normalized == "/") return {};
    const std::size_t slash = normalized.rfind('/');
    return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

constexpr int k_directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory `name` relative to `at` without following a symbolic
// link. With O_DIRECTORY the kernel reports a link as "not a directory"; it is
// reported as the link it is.
support::Result<support::UniqueFd, support::OsError> open_directory(int at, const char* name) {
    support::UniqueFd fd(::openat(at, name, k_directory_flags));
    if (fd) return fd;
    const support::OsError cause = support::last_os_error();
    struct stat st;
    if (cause.code == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return support::fail(support::OsError{ELOOP});
    return support::fail(cause);
}

support::Result<support::UniqueFd, support::OsError> open_origins(int bridge_dir) {
    auto opened = open_directory(bridge_dir, "origins");
    // Only a missing directory is created; a link, a non-directory or any other error is returned
    // as is.
    if (opened || opened.error().code != ENOENT) return opened;
    // EEXIST means the directory appeared between the open and the mkdir. The open is simply
    // repeated, and it still refuses a link.
    if (::mkdirat(bridge_dir, "origins", 0700) != 0 && errno != EEXIST)
        return support::fail(support::last_os_error());
    return open_directory(bridge_dir, "origins");
}

}  // namespace

bool is_bridge_socket_name(std::string_view name) {
    constexpr std::string_view prefix = "bridge-";
    constexpr std::string_view suffix = ".sock";
    // At least one digit is required. "bridge-.sock" is exactly the size of prefix plus suffix and
    // fails here, "bridge-42.sock" passes, and "bridge-4a.sock" fails in the loop below.
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix) return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    const std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

support::Result<BridgeConfig, support::Error> start_up(const BridgeOptions& options) {
    BridgeConfig config;
    config.allow_uid = options.allow_uid;
    config.allow_gid = options.allow_gid;
    config.coding_root = options.coding_root;
    config.parent_pid = options.parent_pid;
    config.mount_table_path = policy::k_self_mountinfo;
    // The effective user is the one the bridge directory must belong to.
    config.bridge_uid = ::geteuid();

    if (!options.socket.empty() && options.socket.front() == '/') {
        config.socket_path = support::normalize_path(options.socket);
    } else {
        TRY_ASSIGN(std::string cwd, current_directory());
        config.socket_path = support::normalize_path(support::join_path(cwd, options.socket));
    }

    const std::string_view name = file_name_of(config.socket_path);
    if (!support::is_valid_utf8(name) || !is_bridge_socket_name(name))
        return support::fail_message("socket must be named bridge-<pid>.sock");

    // The directory is opened once, no link on its path, and judged by what
    // the descriptor shows: the agent can rename and replace every component
    // it owns (the coding root) at any moment, so nothing later goes by path.
    const std::string directory = parent_of(config.socket_path);
    auto opened = open_without_links(AT_FDCWD, directory, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().code == ENOENT)
            return support::fail_message("bridge directory is missing: " +
                                         support::terminal_text(directory));
        if (opened.error().code == ENOTDIR)
            return support::fail_message("bridge path is not a directory: " +
                                         support::terminal_text(directory));
        return support::fail_message("could not open the bridge directory: " +
                                     opened.error().message());
    }
    struct stat st;
    if (::fstat(opened->get(), &st) != 0)
        return support::fail_message("could not open the bridge directory: " +
                                     support::last_os_error().message());
    if (st.st_uid != config.bridge_uid)
        return support::fail_message("bridge directory is not owned by the bridge user");
    if (st.st_gid != config.allow_gid)
        return support::fail_message(
            "bridge directory must be group-owned by the agent's effective group");
    // The mask keeps the set-id and sticky bits, so 02750 fails as well as 0770.
    if ((st.st_mode & 07777) != 0750)
        return support::fail_message("bridge directory must have mode 0750");
    config.bridge_dir = std::move(*opened);
    config.socket_name = std::string(name);

    auto origins = open_origins(config.bridge_dir.get());
    if (!origins)
        return support::fail_message("could not open bridge state: " + origins.error().message());
    config.origins_dir = std::move(*origins);

    // Opened for appending and created with mode 0600 if absent. O_NOFOLLOW makes a link named
    // audit.log fail the open instead of sending the records elsewhere.
    config.audit_log.reset(::openat(config.bridge_dir.get(), "audit.log",
                                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!config.audit_log)
        return support::fail_message("could not open bridge state: " +
                                     support::last_os_error().message());
    return config;
}

}  // namespace bridge
