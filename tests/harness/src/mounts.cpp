#include "harness/mounts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/file.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace harness {
namespace {

std::string os_text() {
    return support::last_os_error().message();
}

support::Result<void> write_proc_file(const std::string& path, const std::string& text) {
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return support::fail_message(fmt::format("open {}: {}", path, os_text()));
    if (auto written = support::write_all(fd.get(), text); !written)
        return support::fail_message(fmt::format("write {}: {}", path, written.error().message()));
    return {};
}

// A child process that sits in a fresh user namespace until released, so that
// its namespace can be given id maps and handed to mount_setattr. The namespace
// outlives the child through the descriptor taken from it.
class UserNamespaceHolder {
public:
    UserNamespaceHolder() = default;
    UserNamespaceHolder(const UserNamespaceHolder&) = delete;
    UserNamespaceHolder& operator=(const UserNamespaceHolder&) = delete;
    ~UserNamespaceHolder() { release(); }

    support::Result<void> start() {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return support::fail_message(fmt::format("pipe: {}", os_text()));
        support::UniqueFd ready_read(ready[0]);
        support::UniqueFd ready_write(ready[1]);
        if (::pipe2(go, O_CLOEXEC) != 0)
            return support::fail_message(fmt::format("pipe: {}", os_text()));
        support::UniqueFd go_read(go[0]);
        go_write_ = support::UniqueFd(go[1]);

        pid_ = ::fork();
        if (pid_ < 0) return support::fail_message(fmt::format("fork: {}", os_text()));
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            go_write_.reset();
            ready_read.reset();
            if (::unshare(CLONE_NEWUSER) != 0) ::_exit(1);
            const char byte = 'r';
            if (::write(ready_write.get(), &byte, 1) != 1) ::_exit(1);
            char answer;
            while (::read(go_read.get(), &answer, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ready_write.reset();
        go_read.reset();
        char byte = 0;
        ssize_t got;
        do {
            got = ::read(ready_read.get(), &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) {
            release();
            return support::fail_message("unshare the user namespace: the helper process failed");
        }
        return {};
    }

    pid_t pid() const { return pid_; }

    // Lets the child end and reaps it.
    void release() {
        go_write_.reset();
        if (pid_ > 0) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    support::UniqueFd go_write_;
};

// A descriptor of a user namespace whose uid and gid maps are the mapping.
support::Result<support::UniqueFd> mapped_user_namespace(const IdMapping& mapping) {
    UserNamespaceHolder holder;
    TRY(holder.start());
    const std::string proc = fmt::format("/proc/{}", holder.pid());
    // A line "A B 1" of the map makes on-disk id A appear as B through the mount.
    TRY(write_proc_file(proc + "/uid_map",
                        fmt::format("{} {} 1\n", mapping.uid_from, mapping.uid_to)));
    TRY(write_proc_file(proc + "/setgroups", "deny"));
    TRY(write_proc_file(proc + "/gid_map",
                        fmt::format("{} {} 1\n", mapping.gid_from, mapping.gid_to)));
    const std::string ns_path = proc + "/ns/user";
    support::UniqueFd ns(::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) return support::fail_message(fmt::format("open {}: {}", ns_path, os_text()));
    holder.release();
    return ns;
}

}  // namespace

support::Result<void> enter_private_mount_namespace() {
    static bool entered = false;
    if (entered) return {};
    if (::unshare(CLONE_NEWNS) != 0)
        return support::fail_message(fmt::format("unshare the mount namespace: {}", os_text()));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return support::fail_message(fmt::format("make / private: {}", os_text()));
    entered = true;
    return {};
}

MountGuard::MountGuard(MountGuard&& other) noexcept : target_(std::exchange(other.target_, {})) {}

MountGuard& MountGuard::operator=(MountGuard&& other) noexcept {
    if (this != &other) {
        (void)unmount();
        target_ = std::exchange(other.target_, {});
    }
    return *this;
}

MountGuard::~MountGuard() {
    (void)unmount();
}

support::Result<void> MountGuard::unmount() {
    if (target_.empty()) return {};
    const std::string target = std::exchange(target_, {});
    if (::umount2(target.c_str(), MNT_DETACH) != 0)
        return support::fail_message(fmt::format("unmount {}: {}", target, os_text()));
    return {};
}

support::Result<MountGuard> mount_tmpfs(const std::string& path, const std::string& data) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
        return support::fail_message(fmt::format("mount tmpfs on {}: {}", path, os_text()));
    return MountGuard(path);
}

support::Result<MountGuard> idmapped_bind(const std::string& source, const std::string& target,
                                          const IdMapping& mapping) {
    TRY_ASSIGN(support::UniqueFd user_ns, mapped_user_namespace(mapping));
    support::UniqueFd tree(
        ::open_tree(AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!tree) return support::fail_message(fmt::format("open_tree {}: {}", source, os_text()));
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    attr.userns_fd = static_cast<__u64>(user_ns.get());
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
        return support::fail_message(fmt::format("mount_setattr {}: {}", source, os_text()));
    if (::move_mount(tree.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return support::fail_message(
            fmt::format("move_mount {} to {}: {}", source, target, os_text()));
    return MountGuard(target);
}

support::Result<MountGuard> idmapped_bind(const std::string& source, const std::string& target,
                                          uid_t uid_from, uid_t uid_to, gid_t gid_from,
                                          gid_t gid_to) {
    return idmapped_bind(source, target, IdMapping{uid_from, uid_to, gid_from, gid_to});
}

}  // namespace harness
