// The decisions of quarro's root steps about who may have what mounted where:
// who called through sudo, which ids an export may map, whether the coding
// root keeps third users out and whether other users can reach the host
// directory by its path. Pure functions over facts the steps read from the
// descriptors they hold; the steps themselves do the reading.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/idmap.hpp"
#include "support/idmapped_mount.hpp"
#include "support/result.hpp"

namespace cli {

// What a root step knows about one directory it opened.
struct DirectoryFacts {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;             // st_mode, type bits included
    bool has_acl = false;        // an access ACL beyond the permission bits
    bool group_private = false;  // the human is the only member of the group
};

// The human who ran a root step through sudo, from sudo's own record of the
// caller (SUDO_UID, SUDO_GID), which the caller cannot choose; absent when
// root ran the step itself (neither variable set). Both null pointers: root.
// One set without the other, or either not a canonical decimal id: an error.
support::Result<std::optional<IdPair>, std::string> caller_from_sudo(const char* sudo_uid,
                                                                     const char* sudo_gid);

// Why a sudo caller may not have this mapping: it must map exactly the
// caller's own uid and gid, the uid to the agent's. (The gid goes to the
// agent gid, the server sidecar's group, which only the caller's side
// knows; whatever group it names, the caller's files gain no one outside
// the coding root, and nosuid keeps a set-gid bit inert.) Absent when
// allowed.
std::optional<std::string> mapping_problem(const support::IdMapping& mapping, IdPair caller,
                                           uid_t agent_uid);

// Why exports may not be mounted under the coding root with these facts: no
// one outside the agent's group may search it, so no search bit for others,
// none for a group other than the agent's, and no ACL that could name further
// users. `shown` is the path in the message. Absent when fine.
std::optional<std::string> coding_root_problem(const DirectoryFacts& root, IdPair agent,
                                               const std::string& shown);

// True when the directory lets nobody but `human` (and root) search it: it
// belongs to the human, has no search bit for others, none for its group
// unless that group is the human's alone, and no ACL.
bool keeps_others_out(const DirectoryFacts& directory, uid_t human);

// Whether a host directory is safe to export for `human`: `chain` holds the
// facts of "/", each directory on the way and the host directory itself, in
// that order. Files the agent makes in an export are stored as the human's
// (a set-uid program among them), so no one else may reach the host directory
// by its path: some directory of the chain must keep others out. Absent when
// one does; otherwise the refusal, naming `host` and the directory to make
// private (the first one on the way that belongs to the human, `suggested`).
std::optional<std::string> reachability_problem(const std::vector<DirectoryFacts>& chain,
                                                uid_t human, const std::string& host,
                                                const std::string& suggested);

// Index in `chain` of the first directory that belongs to `human`; absent
// when none does.
std::optional<std::size_t> first_owned_by(const std::vector<DirectoryFacts>& chain, uid_t human);

// The path of the first `count` directories of the chain of the absolute
// path `path`: "/" for one, "/a" for two, and so on.
std::string chain_path_prefix(const std::string& path, std::size_t count);

}  // namespace cli
