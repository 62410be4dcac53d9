#include "cli/bridge_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cli/delegate.hpp"
#include "cli/export_path.hpp"
#include "cli/open_without_links.hpp"
#include "cli/output.hpp"
#include "cli/own_executable.hpp"
#include "cli/path_bytes.hpp"
#include "cli/symlink_refusal.hpp"
#include "names/shared_names.hpp"
#include "support/path.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace cli {
namespace {

constexpr char k_default_bridge_program[] = "/usr/bin/quarro-bridge";

// The directory exists (followed through links) with exactly these ids and
// permission bits 0750, set-id and sticky bits included.
bool directory_is(const std::string& path, uid_t owner, gid_t group) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           st.st_gid == group && (st.st_mode & 07777) == 0750;
}

// `quarro __bridge-dir PATH OWNER GID` run on ourselves through sudo, with
// the terminal inherited so that sudo can ask: it creates a missing directory
// and sets owner, group and mode 0750 on an existing one, without following
// a symbolic link anywhere on the path (the agent can swap one in after the
// checks above).
bool install_dir(const std::string& path, std::uint32_t owner, std::uint32_t gid) {
    auto exe = own_executable();
    if (!exe) {
        warn("quarro: could not locate the quarro binary: " + exe.error().message());
        return false;
    }
    support::ProcessSpec spec;
    spec.program = "sudo";
    spec.argv = {"sudo", *exe, "__bridge-dir", path, std::to_string(owner), std::to_string(gid)};
    spec.stdin_mode = support::StreamMode::inherit;
    spec.stdout_mode = support::StreamMode::inherit;
    spec.stderr_mode = support::StreamMode::inherit;
    flush_output();
    auto pid = support::spawn_process(spec);
    if (!pid) {
        warn("quarro: could not run sudo: " + pid.error().os.message());
        return false;
    }
    auto status = support::wait_process(*pid);
    return status.ok() && *status == 0;
}

}  // namespace

namespace {

std::optional<std::string> current_directory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

}  // namespace

// setsid on PATH, relative entries (the empty one included) taken from the
// current directory.
std::optional<std::string> find_setsid() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    const std::optional<std::string> cwd = current_directory();
    std::string_view rest = path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string entry(rest.substr(0, colon));
        if ((entry.empty() || entry.front() != '/') && cwd) entry = support::join_path(*cwd, entry);
        const std::string candidate = support::join_path(entry, "setsid");
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string bridge_program() {
    const char* configured = std::getenv("QUARRO_BRIDGE");
    return configured != nullptr ? configured : k_default_bridge_program;
}

std::string bridge_dir_for(std::string_view coding_root) {
    return support::join_path(support::join_path(coding_root, names::k_bridges_name),
                              std::to_string(::geteuid()));
}

bool prepare_bridge_dirs(std::string_view coding_root, std::uint32_t agent_gid) {
    const std::string top = support::join_path(coding_root, names::k_bridges_name);
    const std::string mine = bridge_dir_for(coding_root);
    if (refuse_symlink(top) == LinkCheck::refused) return false;
    if (refuse_symlink(mine) == LinkCheck::refused) return false;
    if (!directory_is(top, 0, agent_gid) && !install_dir(top, 0, agent_gid)) return false;
    const uid_t me = ::geteuid();
    if (!directory_is(mine, me, agent_gid) && !install_dir(mine, me, agent_gid)) return false;
    return true;
}

void launch_bridge(std::string_view bridge_directory, std::string_view coding_root,
                   std::uint32_t agent_uid, std::uint32_t agent_gid) {
    const std::string program = bridge_program();
    if (!is_executable_file(program)) {
        warn("quarro: " + display(program) + " not found \u2014 open_pr disabled");
        return;
    }
    const std::optional<std::string> setsid = find_setsid();
    if (!setsid) {
        warn("quarro: setsid not found \u2014 open_pr disabled");
        return;
    }
    // The log is opened in the bridge directory's descriptor (opened without
    // links and checked to be the human's), never by a path through the
    // coding root; and never through a link, and only a plain file: a link
    // planted there would send the bridge's output into some other file.
    auto directory =
        open_directory_without_links(AT_FDCWD, bridge_directory, DirectoryAccess::read);
    if (!directory) return;
    struct stat directory_status {};
    if (::fstat(directory->get(), &directory_status) != 0 || directory_status.st_uid != ::geteuid())
        return;
    support::UniqueFd log(
        ::openat(directory->get(), "bridge.log",
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!log) return;
    struct stat log_status {};
    if (::fstat(log.get(), &log_status) != 0 || !S_ISREG(log_status.st_mode)) return;
    support::UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!log_copy) return;

    const std::string pid = std::to_string(::getpid());
    const std::string socket_path = support::join_path(bridge_directory, "bridge-" + pid + ".sock");
    support::ProcessSpec spec;
    spec.program = *setsid;
    spec.argv = {*setsid,
                 "--fork",
                 program,
                 "--socket",
                 socket_path,
                 "--allow-uid",
                 std::to_string(agent_uid),
                 "--allow-gid",
                 std::to_string(agent_gid),
                 "--projects-root",
                 std::string(coding_root),
                 "--parent-pid",
                 pid};
    spec.working_directory = "/";
    spec.stdin_mode = support::StreamMode::null;
    spec.stdout_mode = support::StreamMode::fd;
    spec.stdout_fd = log.get();
    spec.stderr_mode = support::StreamMode::fd;
    spec.stderr_fd = log_copy.get();
    flush_output();
    // With --fork setsid returns at once; the bridge goes on as its child, the
    // leader of a new session. Neither a failed start nor a status is reported.
    if (auto started = support::spawn_process(spec)) (void)support::wait_process(*started);
}

}  // namespace cli
