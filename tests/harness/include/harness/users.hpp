// The accounts the machine set-up script (scripts/prepare-machine.sh) creates
// for tests, looked up in the user database; their ids are never assumed.
#pragma once

#include <sys/types.h>

#include <string>

#include "names/shared_names.hpp"
#include "support/result.hpp"

namespace harness {

inline constexpr char k_human_user[] = "quarro-human";                 // the human, NOPASSWD sudo
inline constexpr std::string_view k_agent_user = names::k_agent_user;  // the agent's system user
inline constexpr char k_other_user[] = "quarro-other";                 // a second non-agent user

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // primary group
    std::string home;
};

struct TestUsers {
    TestUser human;
    TestUser agent;
    TestUser other;
};

// One account by name; "no user <name> (run scripts/prepare-machine.sh as root)"
// when it does not exist.
support::Result<TestUser> look_up_user(const std::string& name);

// The three test accounts; the first missing one is the error.
support::Result<TestUsers> test_users();

}  // namespace harness
