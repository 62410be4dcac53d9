/*
 * Looks up the three fixed test accounts in the system user database and returns each as a
 * TestUser with its name, uid, gid and home directory. test_users stops at the first account that
 * is missing or cannot be read.
 */
#include "harness/users.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/os_error.hpp"

namespace harness {

support::Result<TestUser> look_up_user(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int code;
    // getpwnam_r returns ERANGE when the entry's strings do not fit, so the buffer doubles from
    // 16384 to 32768 and so on until the call gives any other code.
    while ((code = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE)
        buffer.resize(buffer.size() * 2);
    if (code != 0)
        return support::fail_message(
            fmt::format("look up user {}: {}", name, support::OsError{code}.message()));
    if (found == nullptr)
        return support::fail_message(
            fmt::format("no user {} (run scripts/prepare-machine.sh as root)", name));
    return TestUser{entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir};
}

support::Result<TestUsers> test_users() {
    TRY_ASSIGN(TestUser human, look_up_user(k_human_user));
    TRY_ASSIGN(TestUser agent, look_up_user(std::string(k_agent_user)));
    TRY_ASSIGN(TestUser other, look_up_user(k_other_user));
    return TestUsers{std::move(human), std::move(agent), std::move(other)};
}

}  // namespace harness
