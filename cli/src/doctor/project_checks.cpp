// Check 6 of `quarro doctor`: the current directory as an export would see
// it: idmapped mounts on its file system, the set-uid reachability rule of
// the root step, its git origin and the origin record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "cli/account_facts.hpp"
#include "cli/bridge_launch.hpp"
#include "cli/export_path.hpp"
#include "cli/open_without_links.hpp"
#include "cli/origin_record.hpp"
#include "cli/path_bytes.hpp"
#include "cli/root_step_rules.hpp"
#include "doctor/checks.hpp"
#include "names/shared_names.hpp"
#include "policy/origin_record.hpp"
#include "policy/origin_remote.hpp"
#include "support/path.hpp"

namespace cli::doctor {
namespace {

std::string version_text(std::pair<int, int> version) {
    return std::to_string(version.first) + "." + std::to_string(version.second);
}

CheckResult idmap_check(const std::string& directory) {
    const std::string name = "idmapped mounts";
    struct statfs fs {};
    struct utsname system {};
    const bool have_fs = ::statfs(directory.c_str(), &fs) == 0;
    const auto kernel = ::uname(&system) == 0 ? kernel_version(system.release) : std::nullopt;
    const auto since = have_fs ? idmap_support_since(fs.f_type) : std::nullopt;
    const std::string type = have_fs ? fs_type_name(fs.f_type) : "unknown";
    const std::string where = "kernel " +
                              (kernel ? version_text(*kernel) : std::string("unknown")) +
                              ", file system type " + type;
    const std::string move = "export a project on ext4, xfs or btrfs (kernel 5.15 or later)";
    // A failed statfs or uname, or a file system type not in the table, only warns, because
    // support cannot be judged.
    if (!kernel || !since)
        return warn(name, "unknown for " + where, "if `quarro` cannot mount it: " + move);
    // std::pair compares major, then minor. Kernel 5.15 on btrfs (5.15) passes, while 5.10 on ext4
    // (5.12) fails.
    if (*kernel < *since)
        return fail(name, "not supported: " + where + " needs kernel " + version_text(*since),
                    "upgrade the kernel to " + version_text(*since) + " or later, or " + move);
    return ok(name, "supported (" + where + ")");
}

CheckResult privacy_check(const std::string& directory) {
    const std::string name = "project privacy";
    const uid_t human = ::getuid();
    std::vector<DirectoryFacts> chain;
    // Collects the facts of each directory the walk hands over, in order, building the chain that
    // reachability_problem judges. Returning success lets the walk go on.
    const DirectoryVisitor collect = [&](int fd, const struct stat& status) {
        chain.push_back(directory_facts(fd, status, human));
        return support::Result<void, support::OsError>();
    };
    auto opened = open_by_walk(AT_FDCWD, directory, DirectoryAccess::path_only, collect);
    if (!opened)
        return fail(name,
                    "could not open " + display(directory) +
                        " without following symbolic links: " + opened.error().message(),
                    "run quarro from the directory's real path");
    const auto owned = first_owned_by(chain, human);
    // Cuts the path just after the first directory in the chain that the user owns (its index plus
    // one). When the user owns none of them, the whole directory is used.
    const std::string suggested = owned ? chain_path_prefix(directory, *owned + 1) : directory;
    if (auto problem = reachability_problem(chain, human, directory, suggested)) {
        // Split like split_refusal in the agent checks. With no dash, substr(0, npos) keeps the
        // whole text as the detail and the fix stays empty.
        const std::string dash = " \u2014 ";
        const std::size_t at = problem->find(dash);
        return fail(name, problem->substr(0, at),
                    at == std::string::npos ? "" : problem->substr(at + dash.size()));
    }
    return ok(name, "no other user, the agent included, can reach " + display(directory));
}

CheckResult origin_check(const std::optional<std::string>& remote) {
    const std::string name = "git origin";
    const std::string fix_origin = "git remote add origin git@github.com:<owner>/<repo>.git";
    // nullopt means not a git repository and an empty string means no origin. Both warn rather
    // than fail.
    if (!remote)
        return warn(name, "not a git repository: the agent cannot open pull requests from it",
                    "git init && " + fix_origin);
    if (remote->empty())
        return warn(name, "the repository has no origin: the agent cannot open pull requests",
                    fix_origin);
    const auto parsed = policy::parse_origin_remote(*remote);
    if (!parsed)
        return warn(name,
                    "origin " + display(*remote) +
                        " is not on github.com over ssh: " + parsed.error().message,
                    "git remote set-url origin git@github.com:<owner>/<repo>.git");
    return ok(name, "origin " + display(*remote) + " is on github.com");
}

CheckResult origin_record_check(const std::string& directory, const std::string& remote) {
    const std::string name = "origin record";
    const std::string root(names::k_coding_root);
    // The record is named by the last component of the agent-side export path, inside the origins
    // directory under the coding root's bridge directory.
    const std::string agent_side = choose_export_path(root, directory).agent_side_path;
    const std::string export_name = agent_side.substr(agent_side.rfind('/') + 1);
    const std::string origins = support::join_path(bridge_dir_for(root), "origins");
    const std::string none = "none yet (`quarro --bridge` records the origin)";
    auto dir = open_directory_without_links(AT_FDCWD, origins, DirectoryAccess::path_only);
    struct stat st;
    // A missing origins directory or a missing record is reported as fine, with the note that none
    // has been recorded yet.
    if (!dir || ::fstatat(dir->get(), export_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ok(name, none);
    auto recorded = policy::read_origin_record(dir->get(), export_name, directory);
    if (!recorded)
        return warn(
            name,
            "the record for " + display(export_name) + " is unusable: " + recorded.error().message,
            "run `quarro --bridge` in this directory to record the origin again");
    // A record that differs from the configured origin only warns; running the bridge again
    // records the current one.
    if (*recorded != remote)
        return warn(name,
                    "differs: recorded " + display(*recorded) + ", configured " + display(remote),
                    "run `quarro --bridge` in this directory to record the current origin");
    return ok(name, "matches the configured origin");
}

}  // namespace

std::vector<CheckResult> project_checks(const Findings& findings) {
    if (!findings.current_directory)
        return {fail("current directory", "could not resolve the current directory",
                     "run quarro from an existing directory")};
    const std::string& directory = *findings.current_directory;
    // The idmap and privacy checks always run; the origin record is compared only when an origin
    // is configured.
    std::vector<CheckResult> out{idmap_check(directory), privacy_check(directory)};
    const auto remote = repository_origin(directory);
    out.push_back(origin_check(remote));
    if (remote && !remote->empty()) out.push_back(origin_record_check(directory, *remote));
    return out;
}

}  // namespace cli::doctor
