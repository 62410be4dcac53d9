/*
 * Builds real idmapped exports for tests that need the kernel. SetUp mounts a tmpfs on a private
 * base directory and makes the host and coding directories. export_directory then adds idmapped
 * bind mounts and keeps their guards in exports_, and table reads the live mount table back.
 * run_as_agent and give_to_human run tools under the test users' ids. SetUp must run before any
 * other method, because each path is built from root_.
 */
#include "export_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repo_fixture.hpp"
#include "support/process.hpp"

namespace policy_rules_test {

void ExportFixture::SetUp() {
    RealPartsTest::SetUp();
    // A skipped test returns here so that no directories or mounts are made.
    if (IsSkipped()) return;
    auto base = harness::TempDir::create();
    ASSERT_TRUE(base.ok()) << base.error().message;
    // base_, tmpfs_ and exports_ are declared in that order, so they are destroyed in reverse: the
    // export mounts go first, then the tmpfs, then the base directory.
    base_.emplace(std::move(base).value());
    // idmapped mounts need a file system that supports them: tmpfs does,
    // whatever /tmp is.
    auto tmpfs = harness::mount_tmpfs(base_->path(), "mode=0755");
    ASSERT_TRUE(tmpfs.ok()) << tmpfs.error().message;
    tmpfs_.emplace(std::move(tmpfs).value());
    // root_ is the canonical base, so paths built from it by appending are canonical too.
    root_ = canonical(base_->path());
    host_ = root_ + "/host";
    coding_ = root_ + "/coding";
    ASSERT_TRUE(make_directories(host_).ok());
    ASSERT_TRUE(make_directories(coding_ + "/worktrees").ok());
    // The agent owns worktrees, so commands run as the agent can create worktrees there.
    ASSERT_EQ(::chown((coding_ + "/worktrees").c_str(), users().agent.uid, users().agent.gid), 0);
}

// Uses EXPECT and not ASSERT, because gtest's fatal assertions only work in functions that return
// void. When the mount fails the target path is still returned, but no guard is kept for it.
std::string ExportFixture::export_directory(const std::string& name, uid_t owner, gid_t group) {
    const std::string source = host_ + "/" + name;
    const std::string target = coding_ + "/" + name;
    EXPECT_TRUE(make_directories(source).ok());
    EXPECT_EQ(::chown(source.c_str(), owner, group), 0) << source;
    EXPECT_TRUE(make_directories(target).ok());
    // The mapping shows the human's uid and gid as the agent's.
    auto mount = harness::idmapped_bind(source, target, users().human.uid, users().agent.uid,
                                        users().human.gid, users().agent.gid);
    EXPECT_TRUE(mount.ok()) << mount.error().message;
    if (mount.ok()) exports_.push_back(std::move(mount).value());
    return target;
}

std::string ExportFixture::export_directory(const std::string& name) {
    return export_directory(name, users().human.uid, users().human.gid);
}

std::vector<policy::MountEntry> ExportFixture::table() const {
    // On a read failure the failure is recorded and an empty table is returned.
    auto entries = policy::read_mount_table(policy::k_self_mountinfo);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? std::move(entries).value() : std::vector<policy::MountEntry>{};
}

support::Result<std::string> ExportFixture::run_as_agent(
    const std::vector<std::string>& argv) const {
    const harness::TestUser& agent = users().agent;
    support::ProcessSpec spec;
    spec.program = "setpriv";
    // setpriv sets the real and effective uid and gid and clears the supplementary groups; "--"
    // ends its options, so argv is passed on as it stands.
    spec.argv = {"setpriv", "--reuid=" + std::to_string(agent.uid),
                 "--regid=" + std::to_string(agent.gid), "--clear-groups", "--"};
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    // HOME is root_, and git's system config is disabled and its global config set to /dev/null,
    // so the host's settings cannot affect the command.
    spec.set_environment = {
        {"HOME", root_}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    spec.working_directory = "/";
    spec.time_limit = std::chrono::seconds(60);
    auto out = support::run_process(spec);
    // A failure to start the process and a failed exit are reported apart; only the second one
    // carries the command's standard error.
    if (!out.ok()) return support::fail_message("setpriv: " + out.error().os.message());
    if (!out->success())
        return support::fail_message(support::describe_wait_status(out->status) + ": " +
                                     out->stderr_bytes);
    return std::move(out->stdout_bytes);
}

void ExportFixture::give_to_human(const std::string& path) const {
    support::ProcessSpec spec;
    spec.program = "chown";
    // -R recurses, and -h changes links themselves rather than their targets.
    spec.argv = {"chown", "-R", "-h",
                 std::to_string(users().human.uid) + ":" + std::to_string(users().human.gid), path};
    const auto out = support::run_process(spec);
    ASSERT_TRUE(out.ok() && out->success()) << "chown -R " << path;
}

}  // namespace policy_rules_test
