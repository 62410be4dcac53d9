/*
 * Implements the mount helpers with direct system calls: unshare plus a recursive private remount
 * for the namespace, mount(2) for tmpfs, and for idmapped binds two O_PATH descriptors passed with
 * a user namespace built from the mapping to the support helpers. Each mount that succeeds comes
 * back inside a MountGuard that holds only the target path. The guard's move operations,
 * destructor and unmount() all clear that path before detaching, so a guard detaches its mount at
 * most once. Errors read "<step> <path>: <os text>".
 */
#include "harness/mounts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/idmapped_mount.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace harness {
namespace {

// Reads the current errno, so it must run straight after the failing call, before anything else
// can change errno.
std::string os_text() {
    return support::last_os_error().message();
}

}  // namespace

support::Result<void> enter_private_mount_namespace() {
    // A per-process flag that is set only after both steps succeed; a failed remount leaves it
    // false, and a later call unshares again.
    static bool entered = false;
    if (entered) return {};
    if (::unshare(CLONE_NEWNS) != 0)
        return support::fail_message(fmt::format("unshare the mount namespace: {}", os_text()));
    // After unshare the new namespace's mounts can still belong to shared peer groups; remounting
    // everything below / as private recursively stops later mounts from propagating to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return support::fail_message(fmt::format("make / private: {}", os_text()));
    entered = true;
    return {};
}

MountGuard::MountGuard(MountGuard&& other) noexcept : target_(std::exchange(other.target_, {})) {}

// The mount this guard already holds is detached first and any failure is ignored, so assigning
// over an active guard never leaks its mount.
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
    // The path is cleared before umount2 runs, so even when detaching fails the guard forgets the
    // mount, and a second call returns success without trying again.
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
    // The source is opened before the target, so when both are missing the error names the source
    // and the target is never opened.
    support::UniqueFd source_fd(::open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!source_fd) return support::fail_message(fmt::format("open {}: {}", source, os_text()));
    support::UniqueFd target_fd(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target_fd) return support::fail_message(fmt::format("open {}: {}", target, os_text()));
    auto user_ns = support::mapped_user_namespace(mapping);
    if (!user_ns) return support::fail_message(user_ns.error());
    auto attached = support::attach_idmapped_bind(source_fd.get(), target_fd.get(), user_ns->get(),
                                                  source, target);
    if (!attached) return support::fail_message(attached.error());
    // The guard keeps only the target path string; detaching later goes by that path.
    return MountGuard(target);
}

support::Result<MountGuard> idmapped_bind(const std::string& source, const std::string& target,
                                          uid_t uid_from, uid_t uid_to, gid_t gid_from,
                                          gid_t gid_to) {
    return idmapped_bind(source, target, IdMapping{uid_from, uid_to, gid_from, gid_to});
}

}  // namespace harness
