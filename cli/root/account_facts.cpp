#include "cli/account_facts.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/open_without_links.hpp"
#include "cli/root_step_rules.hpp"
#include "names/shared_names.hpp"

namespace cli {
namespace {

constexpr std::size_t k_first_buffer = 4096;
constexpr std::size_t k_largest_buffer = 1 << 20;

// Calls a reentrant lookup of the user or group database (getpwnam_r and
// its kin) with a buffer that grows while the entry does not fit. Absent when
// there is no such entry or the database cannot be read; the entry's strings
// live in `buffer`.
template <class Entry, class Lookup>
std::optional<Entry> look_up(std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(k_first_buffer);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < k_largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return entry;
    }
}

std::optional<struct passwd> find_user(const char* name, std::vector<char>& buffer) {
    return look_up<struct passwd>(
        buffer, [&](struct passwd* entry, char* data, std::size_t size, struct passwd** found) {
            return ::getpwnam_r(name, entry, data, size, found);
        });
}

std::optional<uid_t> uid_of(const char* name) {
    std::vector<char> buffer;
    const auto entry = find_user(name, buffer);
    if (!entry) return std::nullopt;
    return entry->pw_uid;
}

// Whether every name the group lists is the human's; false when the group
// cannot be read (a gid without a group entry among them).
bool members_are_only(gid_t gid, uid_t human) {
    std::vector<char> buffer;
    const auto entry = look_up<struct group>(
        buffer, [&](struct group* out, char* data, std::size_t size, struct group** found) {
            return ::getgrgid_r(gid, out, data, size, found);
        });
    if (!entry) return false;
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member)
        if (uid_of(*member) != human) return false;
    return true;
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
    std::vector<char> buffer;
    const std::string name(names::k_agent_user);
    const auto entry = find_user(name.c_str(), buffer);
    if (!entry) return support::fail("user " + name + " not found");
    return IdPair{entry->pw_uid, entry->pw_gid};
}

bool group_is_private_to(gid_t gid, uid_t human) {
    return members_are_only(gid, human) && !primary_group_of_another(gid, human);
}

DirectoryFacts directory_facts(int fd, const struct stat& status, uid_t human) {
    DirectoryFacts facts;
    facts.uid = status.st_uid;
    facts.gid = status.st_gid;
    facts.mode = status.st_mode;
    const support::UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    facts.has_acl = !readable || has_access_acl(readable.get());
    if (status.st_uid == human && (status.st_mode & S_IXGRP) != 0)
        facts.group_private = group_is_private_to(status.st_gid, human);
    return facts;
}

support::Result<std::optional<IdPair>, std::string> sudo_caller() {
    return caller_from_sudo(std::getenv("SUDO_UID"), std::getenv("SUDO_GID"));
}

}  // namespace cli
