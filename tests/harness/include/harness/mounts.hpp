// Real mounts for tests: a private mount namespace for the test process,
// tmpfs mounts and idmapped bind mounts, each owned by a guard that detaches it.
// Everything here needs root (CAP_SYS_ADMIN); callers skip when not root.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/idmapped_mount.hpp"
#include "support/result.hpp"

namespace harness {

// Moves the calling process into a mount namespace of its own and makes every
// mount in it private, so that no mount made afterwards reaches the host and all
// of them vanish with the process. Call it from the main thread before other
// threads start (a thread unshares only itself). Calling it again is a no-op.
support::Result<void> enter_private_mount_namespace();

// Owns one mount made by the test: detached lazily (MNT_DETACH) when the guard is
// destroyed, so a busy mount never makes a test hang. Move-only.
class MountGuard {
public:
    MountGuard() = default;
    explicit MountGuard(std::string target) : target_(std::move(target)) {}
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    MountGuard(MountGuard&& other) noexcept;
    MountGuard& operator=(MountGuard&& other) noexcept;
    ~MountGuard();

    // The mount point; empty once detached or moved from.
    const std::string& target() const { return target_; }
    bool active() const { return !target_.empty(); }

    // Detaches the mount now; "unmount <target>: <os text>" when umount2 fails
    // (the guard then forgets the mount either way).
    support::Result<void> unmount();

private:
    std::string target_;
};

// Mounts a fresh tmpfs on the existing directory `path` with the given mount
// data (for example "mode=0755,uid=0,gid=0"), nosuid and nodev.
support::Result<MountGuard> mount_tmpfs(const std::string& path,
                                        const std::string& data = "mode=0755");

// One uid and one gid mapped through an idmapped mount (see support).
using support::IdMapping;

// Bind-mounts the directory `source` (not recursively) on the existing directory
// `target` with the id mapping, nosuid and nodev, directly through the kernel's
// mount API (open_tree, mount_setattr, move_mount); the same kind of mount
// `mount -o bind,nosuid,nodev,X-mount.idmap=...` makes.
support::Result<MountGuard> idmapped_bind(const std::string& source, const std::string& target,
                                          const IdMapping& mapping);

// Convenience form with the four ids spelled out.
support::Result<MountGuard> idmapped_bind(const std::string& source, const std::string& target,
                                          uid_t uid_from, uid_t uid_to, gid_t gid_from,
                                          gid_t gid_to);

}  // namespace harness
