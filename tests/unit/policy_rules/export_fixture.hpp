// A coding root with real idmapped exports, inside the test's private mount
// namespace: a tmpfs holds the host directories and the coding root, and each
// export is an idmapped bind mount of a host directory below the coding root
// (the human's ids shown as the agent's), as quarro makes them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/mounts.hpp"
#include "harness/real_parts.hpp"
#include "harness/temp_dir.hpp"
#include "policy/mount_table.hpp"
#include "support/result.hpp"

namespace policy_rules_test {

class ExportFixture : public harness::RealPartsTest {
protected:
    void SetUp() override;

    // Creates host/<name> if needed, gives that directory to `owner`, and
    // mounts it idmapped at coding/<name>. Returns the agent-side path.
    std::string export_directory(const std::string& name, uid_t owner, gid_t group);
    std::string export_directory(const std::string& name);  // owned by the human

    // The mount table as the bridge would read it now.
    std::vector<policy::MountEntry> table() const;

    // Runs `argv` as the agent (real and effective ids, no supplementary
    // groups); its standard output, or an error with its standard error.
    support::Result<std::string> run_as_agent(const std::vector<std::string>& argv) const;

    // Gives the whole tree below `path` to the human.
    void give_to_human(const std::string& path) const;

    uid_t bridge_uid() const { return users().human.uid; }

    std::optional<harness::TempDir> base_;
    std::optional<harness::MountGuard> tmpfs_;
    std::vector<harness::MountGuard> exports_;
    std::string root_;    // canonical base directory (a tmpfs)
    std::string host_;    // root_/host: the human's directories
    std::string coding_;  // root_/coding: the coding root
};

}  // namespace policy_rules_test
