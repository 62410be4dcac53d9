// The per-user state lock that serialises `up` and `down`.
#pragma once

#include <string>

#include "support/unique_fd.hpp"
#include "vm/error.hpp"
#include "vm/settings.hpp"

namespace vm {

// An exclusive flock on state_dir/lock, released when destroyed; or, default
// constructed, no lock at all (a dry run takes none).
class StateLock {
public:
    StateLock() = default;
    explicit StateLock(support::UniqueFd fd) : fd_(std::move(fd)) {}
    StateLock(StateLock&&) noexcept = default;
    StateLock& operator=(StateLock&&) noexcept = default;
    ~StateLock();

private:
    support::UniqueFd fd_;
};

std::string lock_path(const VmSettings& settings);

// Creates state_dir (0755, "create <dir>" with cause), opens or creates the
// lock file (0600, never truncated; "open <path>" with cause) and waits for
// the exclusive lock as long as it takes ("lock <path>: <system error>").
VmResult<StateLock> acquire_state_lock(const VmSettings& settings);

}  // namespace vm
