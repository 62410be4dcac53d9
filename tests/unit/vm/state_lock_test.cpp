/*
 * Checks that acquire_state_lock creates the state directory, including missing parents, and a
 * 0600 lock file inside it. It holds an exclusive flock for as long as the returned StateLock, or
 * an object moved from it, lives. Failures report the step, the path and the OS error text.
 */
#include "vm/state_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "vm_test_support.hpp"

namespace {

// Whether another open file description could take the lock right now.
bool lock_is_free(const std::string& path) {
    // A separate open gives a new open file description, so this flock contends with the lock
    // under test. A file that cannot be opened counts as not free.
    support::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    // LOCK_NB makes a held lock fail at once instead of blocking the test.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd.get(), LOCK_UN);
    return true;
}

TEST(StateLock, CreatesTheStateAndHoldsUntilDestroyed) {
    harness::TempDir dir;
    auto settings = vm_test::settings_in(dir.path());
    // The nested path shows that missing parent directories are created.
    settings.state_dir = dir / "deep/state";
    const std::string path = settings.state_dir + "/lock";
    {
        auto lock = vm::acquire_state_lock(settings);
        ASSERT_TRUE(lock.ok()) << lock.error().text();
        EXPECT_EQ(vm_test::mode_of(path), 0600u);
        EXPECT_FALSE(lock_is_free(path));
        // Moving hands the lock over; the check just after shows the moved-from object did not
        // release it.
        vm::StateLock moved = std::move(*lock);
        EXPECT_FALSE(lock_is_free(path));
    }
    EXPECT_TRUE(lock_is_free(path));

    // The lock file is reused, never truncated.
    vm_test::write_text(path, "x");
    // Acquiring again works once the earlier lock is gone. The new lock is dropped at the end of
    // the statement.
    ASSERT_TRUE(vm::acquire_state_lock(settings).ok());
    EXPECT_EQ(vm_test::read_text(path), "x");
}

TEST(StateLock, Failures) {
    harness::TempDir dir;
    auto settings = vm_test::settings_in(dir.path());
    vm_test::write_text(dir / "file", "");
    // A regular file in the path makes directory creation fail with ENOTDIR. text() appends the
    // strerror text and the "(os error N)" number to the message.
    settings.state_dir = dir / "file/state";
    const auto blocked = vm::acquire_state_lock(settings);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message, "create " + settings.state_dir);
    EXPECT_EQ(blocked.error().text(),
              "create " + settings.state_dir + ": Not a directory (os error 20)");

    settings.state_dir = dir / "state";
    ASSERT_EQ(::mkdir(settings.state_dir.c_str(), 0755), 0);
    // A directory where the lock file should be makes the open fail with EISDIR.
    ASSERT_EQ(::mkdir((settings.state_dir + "/lock").c_str(), 0755), 0);
    const auto unopenable = vm::acquire_state_lock(settings);
    ASSERT_FALSE(unopenable.ok());
    EXPECT_EQ(unopenable.error().text(),
              "open " + settings.state_dir + "/lock: Is a directory (os error 21)");
}

}  // namespace
