/*
 * Tests start_up, which checks the socket path and its directory against the options and then
 * opens or creates the bridge's state there: an origins directory and an append-only audit log.
 * BridgeDir builds a temporary coding root with a .bridges/me directory of mode 0750 owned by the
 * running user. Its options() aims a socket into that directory with the current effective group.
 * Each test breaks one condition and compares the error message start_up returns.
 */
#include "bridge/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness/temp_dir.hpp"

namespace {

using bridge::BridgeOptions;
using bridge::start_up;

// A bridge directory laid out as quarro prepares it, for the current user.
struct BridgeDir {
    // Declared first because members initialize in declaration order, and the initializer of dir
    // creates its directory inside temp.
    harness::TempDir temp;
    std::string dir = temp.make_dir("coding/.bridges/me", 0750);
    // start_up refuses unless the directory's group equals allow_gid. A directory this process
    // creates normally gets its effective group, so options() passes this value.
    gid_t gid = ::getegid();

    // Each call returns fresh options for a socket in dir. allow_uid 4242 and parent_pid 7 are
    // values the success test expects to be copied into the configuration unchanged.
    BridgeOptions options(std::string socket_name = "bridge-42.sock") const {
        BridgeOptions o;
        o.socket = dir + "/" + socket_name;
        o.allow_uid = 4242;
        o.allow_gid = gid;
        o.coding_root = temp.at("coding");
        o.parent_pid = 7;
        return o;
    }
};

// Returns "<started>" on success, so success and every error compare as plain strings.
std::string start_up_error(const BridgeOptions& options) {
    auto config = start_up(options);
    return config.ok() ? "<started>" : config.error().message;
}

TEST(BridgeStartUp, BuildsTheConfigurationAndTheState) {
    BridgeDir b;
    BridgeOptions options = b.options();
    // The "x" component does not exist, yet the expected socket_path is dir/bridge-42.sock. So
    // ".", "x/.." and the doubled slash are removed as text, not by resolving the path on disk.
    options.socket = b.dir + "/./x/..//bridge-42.sock";
    auto config = start_up(options);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->socket_path, b.dir + "/bridge-42.sock");
    EXPECT_EQ(config->allow_uid, 4242u);
    EXPECT_EQ(config->bridge_uid, ::geteuid());
    EXPECT_EQ(config->coding_root, b.temp.at("coding"));
    EXPECT_EQ(config->parent_pid, 7);
    EXPECT_EQ(config->mount_table_path, "/proc/self/mountinfo");

    struct stat st;
    ASSERT_EQ(::stat((b.dir + "/origins").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // start_up creates origins with mode 0700 and audit.log with mode 0600 inside the bridge
    // directory.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((b.dir + "/audit.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // All three descriptors are close-on-exec, so programs the bridge runs do not inherit them.
    // The audit log is also opened for appending.
    for (int fd : {config->bridge_dir.get(), config->origins_dir.get(), config->audit_log.get()})
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(config->audit_log.get(), F_GETFL) & O_APPEND, O_APPEND);
    // The origins directory is opened again when it exists already.
    auto again = start_up(options);
    // A second start_up over the existing origins and audit.log must also succeed rather than fail
    // on files that are already there.
    ASSERT_TRUE(again.ok());
}

TEST(BridgeStartUp, RelativeSocketPathIsJoinedToTheCurrentDirectory) {
    BridgeDir b;
    const std::string old = std::filesystem::current_path();
    // Relative socket paths are resolved against the working directory at the time start_up runs.
    ASSERT_EQ(::chdir(b.temp.at("coding/.bridges").c_str()), 0);
    BridgeOptions options = b.options();
    options.socket = "me/bridge-1.sock";
    auto config = start_up(options);
    // The old directory is restored before any ASSERT that could return early, so a failure does
    // not leave later tests running inside the temporary tree.
    ASSERT_EQ(::chdir(old.c_str()), 0);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->socket_path, b.dir + "/bridge-1.sock");
}

TEST(BridgeStartUp, SocketNames) {
    BridgeDir b;
    // Each name breaks one part of the rule: the literal "bridge-", then one or more ASCII digits,
    // then the ".sock" suffix, all in lower case.
    for (const char* bad : {"bridge-.sock", "sock-1.sock", "bridge-1.socket", "bridge-1a.sock",
                            "bridge--1.sock", "Bridge-1.sock", "bridge-\xd9\xa1.sock"})
        EXPECT_EQ(start_up_error(b.options(bad)), "socket must be named bridge-<pid>.sock") << bad;
    BridgeOptions root = b.options();
    // "/" has no final name at all and fails the same name rule.
    root.socket = "/";
    EXPECT_EQ(start_up_error(root), "socket must be named bridge-<pid>.sock");
    // Leading zeros in the pid part are allowed.
    EXPECT_EQ(start_up_error(b.options("bridge-0001.sock")), "<started>");
}

TEST(BridgeStartUp, BridgeDirectoryChecks) {
    BridgeDir b;
    BridgeOptions options = b.options();

    // The socket's parent directory is checked, and the message names that directory. It is first
    // checked for existence, then for being a directory.
    options.socket = b.temp.at("absent/bridge-1.sock");
    EXPECT_EQ(start_up_error(options), "bridge directory is missing: " + b.temp.at("absent"));
    b.temp.write_file("file", "");
    options.socket = b.temp.at("file/bridge-1.sock");
    EXPECT_EQ(start_up_error(options), "bridge path is not a directory: " + b.temp.at("file"));

    options = b.options();
    options.allow_gid = b.gid + 1;
    EXPECT_EQ(start_up_error(options),
              "bridge directory must be group-owned by the agent's effective group");

    // Only exactly 0750 passes. Wider access for others, setgid, sticky, group write and no group
    // access are each refused.
    for (mode_t mode : {0755, 02750, 01750, 0770, 0700}) {
        ASSERT_EQ(::chmod(b.dir.c_str(), mode), 0);
        EXPECT_EQ(start_up_error(b.options()), "bridge directory must have mode 0750") << mode;
    }
    ASSERT_EQ(::chmod(b.dir.c_str(), 0750), 0);

    // Only root may change the owner. As root the directory is given to uid 4321 and refused, then
    // given to uid 0, which equals the effective uid, so the final start_up succeeds.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(b.dir.c_str(), 4321, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(start_up_error(b.options()), "bridge directory is not owned by the bridge user");
        ASSERT_EQ(::chown(b.dir.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(start_up_error(b.options()), "<started>");
}

TEST(BridgeStartUp, SymbolicLinksAreRefused) {
    BridgeDir b;
    // A symbolic link to a correct directory passes the status checks but is not opened.
    std::filesystem::create_directory_symlink(b.dir, b.temp.at("coding/.bridges/link"));
    BridgeOptions options = b.options();
    options.socket = b.temp.at("coding/.bridges/link/bridge-1.sock");
    // ELOOP (os error 40) is the error for a final symbolic link that is not followed. The message
    // appends the system text and number to its own prefix.
    EXPECT_EQ(start_up_error(options),
              "could not open the bridge directory: Too many levels of symbolic links (os error "
              "40)");

    b.temp.make_dir("elsewhere", 0700);
    // The audit.log link points at a file that does not exist yet; the check below shows start_up
    // did not create it through the link.
    std::filesystem::create_symlink(b.temp.at("elsewhere/audit.log"), b.dir + "/audit.log");
    EXPECT_EQ(start_up_error(b.options()),
              "could not open bridge state: Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(std::filesystem::exists(b.temp.at("elsewhere/audit.log")));
    std::filesystem::remove(b.dir + "/audit.log");

    // origins is swapped first for a symbolic link to a directory, then for a regular file. Both
    // are refused when opening the state, the file with ENOTDIR (os error 20).
    std::filesystem::remove(b.dir + "/origins");
    std::filesystem::create_directory_symlink(b.temp.at("elsewhere"), b.dir + "/origins");
    EXPECT_EQ(start_up_error(b.options()),
              "could not open bridge state: Too many levels of symbolic links (os error 40)");
    std::filesystem::remove(b.dir + "/origins");
    b.temp.write_file("coding/.bridges/me/origins", "");
    EXPECT_EQ(start_up_error(b.options()),
              "could not open bridge state: Not a directory (os error 20)");
}

}  // namespace
