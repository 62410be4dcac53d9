/*
 * Checks that display writes invalid and control bytes as \xNN and leaves valid UTF-8 unchanged.
 */
#include "cli/path_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Display, WritesOutWhatATerminalWouldActOn) {
    EXPECT_EQ(cli::display("/a/\xff/b"), "/a/\\xff/b");
    EXPECT_EQ(cli::display("/a/\x1b[2J\n"), "/a/\\x1b[2J\\x0a");
    EXPECT_EQ(cli::display("/caf\xc3\xa9"), "/caf\xc3\xa9");
}

}  // namespace
