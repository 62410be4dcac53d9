/*
 * Decides once per process whether tests on real parts can run, checking in order root, then the
 * test accounts, then entering the private namespace, so the namespace is only entered as root
 * with the accounts present; the fixture skips on that cached reason or loads the accounts for
 * each test.
 */
#include "harness/real_parts.hpp"

#include <unistd.h>

#include "harness/mounts.hpp"

namespace harness {

const std::optional<std::string>& real_parts_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root (real mounts and the test accounts)";
        // The accounts are looked up here only to find a reason to skip; SetUp looks them up again
        // for each test.
        if (auto users = test_users(); !users) return users.error().message;
        if (auto entered = enter_private_mount_namespace(); !entered)
            return entered.error().message;
        return std::nullopt;
    }();
    return reason;
}

void RealPartsTest::SetUpTestSuite() {
    (void)real_parts_unavailable();
}

void RealPartsTest::SetUp() {
    if (const auto& reason = real_parts_unavailable()) GTEST_SKIP() << *reason;
    auto users = test_users();
    ASSERT_TRUE(users.ok()) << users.error().message;
    users_ = std::move(users).value();
}

}  // namespace harness
