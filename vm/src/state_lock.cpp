/*
 * Serialises changes to the state directory with an exclusive flock on its 'lock' file.
 * acquire_state_lock creates the directory and the file if needed, then blocks until it holds the
 * lock. The StateLock destructor releases the lock.
 */
#include "vm/state_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>

#include "vm/files.hpp"
#include "vm/values.hpp"

namespace vm {

StateLock::~StateLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
}

std::string lock_path(const VmSettings& settings) {
    return join_path(settings.state_dir, "lock");
}

VmResult<StateLock> acquire_state_lock(const VmSettings& settings) {
    if (auto made = create_directories(settings.state_dir, 0755); !made)
        return fail_with(fmt::format("create {}", display(settings.state_dir)), made.error());
    const std::string path = lock_path(settings);
    // The file is created with mode 0600; its content is never read or written here, only its lock
    // matters.
    support::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return fail_with(fmt::format("open {}", display(path)), support::last_os_error());
    // flock waits for any other holder to release the lock. An interrupting signal makes it retry
    // rather than fail.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail_with(
                fmt::format("lock {}: {}", display(path), support::last_os_error().message()));
    }
    return StateLock(std::move(fd));
}

}  // namespace vm
