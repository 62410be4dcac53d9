/*
 * Looks up users and groups through the reentrant passwd and group calls. find_user grows a
 * caller-owned buffer until the entry fits, and that buffer must outlive the returned passwd
 * because the entry's strings point into it. group_is_private_to combines two checks: the group's
 * member list must name only the human, and a scan of the whole passwd database must find no other
 * account using that group as its primary group. agent_account_ids resolves the agent user's uid
 * and primary gid. sudo_caller hands the SUDO_UID and SUDO_GID environment values to
 * caller_from_sudo.
 */
#include "cli/account_facts.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/root_step_rules.hpp"
#include "policy/shared_names.hpp"

namespace cli {
namespace {

constexpr std::size_t k_first_buffer = 4096;
// Growth stops here: 4096 doubles eight times to reach 1048576, and an ERANGE at that size returns
// empty.
constexpr std::size_t k_largest_buffer = 1 << 20;

// getpwnam_r, growing the buffer while the entry does not fit.
std::optional<struct passwd> find_user(const char* name, std::vector<char>& buffer) {
    buffer.resize(k_first_buffer);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < k_largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return entry;
    }
}

std::optional<uid_t> uid_of(const char* name) {
    std::vector<char> buffer;
    const auto entry = find_user(name, buffer);
    if (!entry) return std::nullopt;
    return entry->pw_uid;
}

// Whether every name the group lists is the human's; false when the group
// cannot be read.
bool members_are_only(gid_t gid, uid_t human) {
    // A buffer is sized here because the loop only ever doubles it.
    std::vector<char> buffer(k_first_buffer);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < k_largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) return false;
        // A group with no members, or no entry at all, counts as private.
        if (found == nullptr) return true;  // a group without an entry lists no one
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            if (uid_of(*member) != human) return false;
        return true;
    }
}

// Whether an account other than the human has `gid` as its primary group.
bool primary_group_of_another(gid_t gid, uid_t human) {
    bool found = false;
    ::setpwent();
    errno = 0;
    while (const struct passwd* entry = ::getpwent()) {
        if (entry->pw_gid == gid && entry->pw_uid != human) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

}  // namespace

support::Result<IdPair, std::string> agent_account_ids() {
    // The buffer backs the strings inside the entry, so it stays alive until both ids are copied
    // out.
    std::vector<char> buffer;
    const std::string name(policy::k_agent_user);
    const auto entry = find_user(name.c_str(), buffer);
    if (!entry) return support::fail("user " + name + " not found");
    return IdPair{entry->pw_uid, entry->pw_gid};
}

bool group_is_private_to(gid_t gid, uid_t human) {
    // The member check runs first; the full passwd scan runs only when the members pass.
    return members_are_only(gid, human) && !primary_group_of_another(gid, human);
}

support::Result<std::optional<IdPair>, std::string> sudo_caller() {
    return caller_from_sudo(std::getenv("SUDO_UID"), std::getenv("SUDO_GID"));
}

}  // namespace cli
