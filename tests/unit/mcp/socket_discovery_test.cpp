/*
 * Tests find_bridge_sockets, which returns the socket paths found in a bridges directory and its
 * immediate subdirectories. Each test builds a fresh tree under its own temporary root, removed in
 * TearDown, and found() strips that root so expectations read as relative paths.
 */
#include "mcp/socket_discovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace mcp {
namespace {

class SocketDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mcp-sockets-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        support::ProcessSpec spec;
        spec.program = "rm";
        spec.argv = {"rm", "-rf", "--", root_};
        (void)support::run_process(spec);
    }

    // A socket file bound (and left unlistened) at root/relative.
    void make_socket(const std::string& relative) {
        const std::string path = root_ + "/" + relative;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path must hold the path plus its terminating zero, which the zeroed address
        // supplies; binding creates the socket file, which stays after the descriptor closes.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.data(), path.size());
        support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    void make_directory(const std::string& relative) {
        ASSERT_EQ(::mkdir((root_ + "/" + relative).c_str(), 0755), 0);
    }
    void make_file(const std::string& relative) {
        support::UniqueFd fd(
            ::open((root_ + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
    }
    void make_symlink(const std::string& target, const std::string& relative) {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + relative).c_str()), 0);
    }
    std::vector<std::string> found() const {
        std::vector<std::string> relative;
        for (const std::string& path : find_bridge_sockets(root_)) {
            // Every result must lie under the root given, which also guards the substr that
            // follows.
            EXPECT_EQ(path.rfind(root_ + "/", 0), 0u) << path;
            relative.push_back(path.substr(root_.size() + 1));
        }
        return relative;
    }

    std::string root_;
};

using Paths = std::vector<std::string>;

TEST_F(SocketDiscovery, MissingOrEmptyDirectoryHasNoCandidates) {
    // A missing directory gives an empty list like an empty one, not an error.
    EXPECT_TRUE(find_bridge_sockets(root_ + "/missing").empty());
    EXPECT_TRUE(found().empty());
}

TEST_F(SocketDiscovery, SocketsAtTheTopAndOneLevelDownInComponentOrder) {
    // Only socket files whose names end in ".sock" count, even one named just ".sock"; a regular
    // file with that suffix and a socket ending in ".socket" are skipped. Results come sorted by
    // path components.
    make_directory("a");
    make_socket("a/x.sock");
    make_socket("a-x.sock");  // "a-x.sock" sorts after "a/x.sock" component-wise
    make_directory("1000");
    make_socket("1000/bridge-42.sock");
    make_socket("1000/.sock");
    make_socket("1000/bridge-43.socket");
    make_file("1000/file.sock");
    make_socket("top.sock");
    EXPECT_EQ(found(),
              (Paths{"1000/.sock", "1000/bridge-42.sock", "a/x.sock", "a-x.sock", "top.sock"}));
}

TEST_F(SocketDiscovery, SymbolicLinksAndDeeperLevelsAreNotCandidates) {
    // Links below the root are never followed: a link to a socket, a link to a directory and a
    // link inside a subdirectory are all skipped, and a socket two levels down is too deep to
    // count.
    make_directory("real");
    make_socket("real/live.sock");
    make_symlink(root_ + "/real/live.sock", "link.sock");
    make_symlink(root_ + "/real", "linked-dir");
    make_directory("u");
    make_symlink(root_ + "/real/live.sock", "u/link.sock");
    make_directory("u/deeper");
    make_socket("u/deeper/deep.sock");
    EXPECT_EQ(found(), (Paths{"real/live.sock"}));
}

TEST_F(SocketDiscovery, TheBridgesDirectoryItselfMayBeALink) {
    make_directory("real");
    make_socket("real/b.sock");
    make_symlink(root_ + "/real", "alias");
    // The root itself is followed through a link, and results keep the path as given instead of
    // the link's target.
    EXPECT_EQ(find_bridge_sockets(root_ + "/alias"), (Paths{root_ + "/alias/b.sock"}));
}

}  // namespace
}  // namespace mcp
