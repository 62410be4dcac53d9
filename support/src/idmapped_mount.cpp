#include "support/idmapped_mount.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/file.hpp"
#include "support/os_error.hpp"

namespace support {
namespace {

std::string os_text() {
    return last_os_error().message();
}

Result<void, std::string> write_proc_file(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("could not open {}: {}", path, os_text()));
    if (auto written = write_all(fd.get(), text); !written)
        return fail(fmt::format("could not write {}: {}", path, written.error().message()));
    return {};
}

// A child process that enters a new user namespace and waits there until
// released, so that the namespace can be given its maps from outside (the
// maps of a namespace can only be written by a process outside it). The
// child ends when released or when the parent goes away (its pipe reaches
// end of file); the destructor reaps it on every path.
class NamespaceHolder {
public:
    NamespaceHolder() = default;
    NamespaceHolder(const NamespaceHolder&) = delete;
    NamespaceHolder& operator=(const NamespaceHolder&) = delete;
    ~NamespaceHolder() { release(); }

    Result<void, std::string> start() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return fail("could not make a pipe: " + os_text());
        UniqueFd ready_read(ready[0]);
        UniqueFd ready_write(ready[1]);
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return fail("could not make a pipe: " + os_text());
        UniqueFd go_read(go[0]);
        go_write_ = UniqueFd(go[1]);

        pid_ = ::fork();
        if (pid_ < 0) return fail("could not fork: " + os_text());
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on, and no return.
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
            return fail(std::string("could not enter a new user namespace"));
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
    UniqueFd go_write_;
};

}  // namespace

Result<UniqueFd, std::string> mapped_user_namespace(const IdMapping& mapping) {
    NamespaceHolder holder;
    TRY(holder.start());
    // The child is ours and not yet reaped, so its pid cannot name another
    // process meanwhile.
    const std::string proc = fmt::format("/proc/{}", holder.pid());
    // A line "A B 1" makes id A inside the namespace id B outside. An idmapped
    // mount reads an on-disk id as an id inside and shows its outside value:
    // on-disk `from` shows as `to`.
    TRY(write_proc_file(proc + "/uid_map",
                        fmt::format("{} {} 1\n", mapping.uid_from, mapping.uid_to)));
    TRY(write_proc_file(proc + "/setgroups", "deny"));
    TRY(write_proc_file(proc + "/gid_map",
                        fmt::format("{} {} 1\n", mapping.gid_from, mapping.gid_to)));
    const std::string ns_path = proc + "/ns/user";
    UniqueFd ns(::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) return fail(fmt::format("could not open {}: {}", ns_path, os_text()));
    holder.release();
    return ns;
}

Result<UniqueFd, std::string> attach_idmapped_bind(int source_fd, int target_fd, int user_namespace,
                                                   const std::string& source,
                                                   const std::string& target) {
    // A detached copy of the source's mount (without the mounts below it, as
    // a plain bind): nothing is visible anywhere until move_mount.
    UniqueFd tree(::open_tree(source_fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree) return fail(fmt::format("could not clone {}: {}", source, os_text()));
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    attr.userns_fd = static_cast<__u64>(user_namespace);
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
        return fail(fmt::format("could not set the id mapping on {}: {}", source, os_text()));
    if (::move_mount(tree.get(), "", target_fd, "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return fail(fmt::format("could not mount {} on {}: {}", source, target, os_text()));
    return tree;
}

}  // namespace support
