/*
 * Tests idmap_option, which writes the idmapping string that maps one human uid and gid onto the
 * agent's, either as separate u and g entries or as a single b entry.
 */
#include "cli/idmap.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IdmapOption, MapsTheHumansIdsToTheAgents) {
    EXPECT_EQ(cli::idmap_option({1000, 1000}, {991, 985}), "u:1000:991:1 g:1000:985:1");
    EXPECT_EQ(cli::idmap_option({0, 0}, {4294967295u, 7}), "u:0:4294967295:1 g:0:7:1");
}

TEST(IdmapOption, OneEntryForBothWhenTheHumanIsTheAgent) {
    EXPECT_EQ(cli::idmap_option({991, 985}, {991, 985}), "b:991:991:1");
    // Equal uids alone are not enough.
    EXPECT_EQ(cli::idmap_option({991, 1}, {991, 985}), "u:991:991:1 g:1:985:1");
}

}  // namespace
