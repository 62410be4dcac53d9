/*
 * Tests the rules that decide whether an export may go ahead. They read the caller's ids from
 * sudo's record, limit which ids may be mapped, and check that the agent's coding root and every
 * directory on the way to the exported path keep other users out. Each rule takes plain directory
 * facts built by dir(), so these tests touch no real files. Each rule returns either no problem or
 * the exact refusal text. The tests compare that text whole, so the wording of every message is
 * part of what they check.
 */
#include "cli/root_step_rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

namespace {

using cli::DirectoryFacts;

constexpr uid_t k_human = 1000;
constexpr gid_t k_human_group = 1000;
// The agent's uid and gid; the refusal messages below quote them as uid 991 and group 985.
const cli::IdPair k_agent{991, 985};
const char* const k_root = "/var/lib/opencode-agent/coding";

// Sets S_IFDIR along with the permission bits so the facts describe a directory; has_acl and
// group_private stay as DirectoryFacts leaves them, and the tests that need them set them
// afterwards.
DirectoryFacts dir(uid_t uid, gid_t gid, mode_t mode) {
    DirectoryFacts facts;
    facts.uid = uid;
    facts.gid = gid;
    facts.mode = S_IFDIR | mode;
    return facts;
}

// Null for both variables means root ran the command directly; that is a success with no caller,
// not an error.
TEST(CallerFromSudo, RootItselfWhenSudoLeftNoRecord) {
    const auto caller = cli::caller_from_sudo(nullptr, nullptr);
    ASSERT_TRUE(caller.ok());
    EXPECT_FALSE(caller->has_value());
}

// Decimal strings become the numeric uid and gid unchanged.
TEST(CallerFromSudo, TheIdsSudoRecorded) {
    const auto caller = cli::caller_from_sudo("1000", "100");
    ASSERT_TRUE(caller.ok());
    ASSERT_TRUE(caller->has_value());
    EXPECT_EQ((*caller)->uid, 1000u);
    EXPECT_EQ((*caller)->gid, 100u);
}

// Only one of the two variables set is an error, as is any text that is not plain canonical
// decimal: empty, a leading zero, a trailing space, a sign, or the largest 32-bit value. The
// streamed pair, with - for null, names the failing case.
TEST(CallerFromSudo, AnIncompleteOrOddRecordIsAnError) {
    for (const auto& [uid, gid] :
         std::vector<std::pair<const char*, const char*>>{{"1000", nullptr},
                                                          {nullptr, "1000"},
                                                          {"", "1"},
                                                          {"01000", "1"},
                                                          {"1000 ", "1"},
                                                          {"-1", "1"},
                                                          {"1", "4294967295"}})
        EXPECT_FALSE(cli::caller_from_sudo(uid, gid).ok())
            << (uid ? uid : "-") << " " << (gid ? gid : "-");
}

// The first and third ids are the caller's side and must equal the caller's uid and gid; the
// second must be the agent's uid, and the fourth is not checked. For example {1000, 0, 1000, 985}
// passes the caller check but is refused for mapping to uid 0.
TEST(MappingProblem, OnlyTheCallersOwnIdsAndTheAgentsUid) {
    const cli::IdPair caller{k_human, k_human_group};
    EXPECT_EQ(cli::mapping_problem({1000, 991, 1000, 985}, caller, k_agent.uid), std::nullopt);
    // The gid goes to the sidecar's group, whichever it is.
    EXPECT_EQ(cli::mapping_problem({1000, 991, 1000, 4242}, caller, k_agent.uid), std::nullopt);
    EXPECT_EQ(cli::mapping_problem({1001, 991, 1001, 985}, caller, k_agent.uid),
              "refusing to map uid 1001 and gid 1001: through sudo you may export only your own "
              "(uid 1000, gid 1000)");
    EXPECT_EQ(cli::mapping_problem({1000, 991, 1001, 985}, caller, k_agent.uid),
              "refusing to map uid 1000 and gid 1001: through sudo you may export only your own "
              "(uid 1000, gid 1000)");
    EXPECT_EQ(cli::mapping_problem({1000, 0, 1000, 985}, caller, k_agent.uid),
              "refusing to map to uid 0: an export shows your files as opencode-agent's "
              "(uid 991)");
}

// Each passing root gives nobody outside the agent's group the search bit: 0750 and 0700 with the
// agent's group, root as owner with 0770, and 0740 under another group, whose read bit without
// search lets no one traverse it.
TEST(CodingRootProblem, TheAgentsGroupAloneMaySearchIt) {
    EXPECT_EQ(cli::coding_root_problem(dir(991, 985, 0750), k_agent, k_root), std::nullopt);
    EXPECT_EQ(cli::coding_root_problem(dir(991, 985, 0700), k_agent, k_root), std::nullopt);
    EXPECT_EQ(cli::coding_root_problem(dir(0, 985, 0770), k_agent, k_root), std::nullopt);
    // Another group without the search bit lets nobody in.
    EXPECT_EQ(cli::coding_root_problem(dir(991, 100, 0740), k_agent, k_root), std::nullopt);
}

// Each refusal names what lets others in and the command that would shut them out. The others'
// search bit (0755, 0701) asks for chmod 0750. A foreign group with search asks for chgrp and then
// chmod. Any ACL asks for setfacl -b, even when the mode alone would pass.
TEST(CodingRootProblem, SaysHowToKeepThirdUsersOut) {
    EXPECT_EQ(cli::coding_root_problem(dir(991, 985, 0755), k_agent, k_root),
              "refusing to mount under /var/lib/opencode-agent/coding: users outside the agent's "
              "group can search it (mode 0755) and so reach into every export \u2014 fix it with: "
              "chmod 0750 /var/lib/opencode-agent/coding (as root or opencode-agent)");
    EXPECT_EQ(cli::coding_root_problem(dir(991, 985, 0701), k_agent, k_root),
              "refusing to mount under /var/lib/opencode-agent/coding: users outside the agent's "
              "group can search it (mode 0701) and so reach into every export \u2014 fix it with: "
              "chmod 0750 /var/lib/opencode-agent/coding (as root or opencode-agent)");
    EXPECT_EQ(cli::coding_root_problem(dir(991, 100, 0750), k_agent, k_root),
              "refusing to mount under /var/lib/opencode-agent/coding: its group 100 is not the "
              "agent's (985) and may search it, reaching into every export \u2014 fix it with: "
              "chgrp 985 /var/lib/opencode-agent/coding && chmod 0750 "
              "/var/lib/opencode-agent/coding (as root or opencode-agent)");
    DirectoryFacts with_acl = dir(991, 985, 0750);
    with_acl.has_acl = true;
    EXPECT_EQ(cli::coding_root_problem(with_acl, k_agent, k_root),
              "refusing to mount under /var/lib/opencode-agent/coding: it carries an ACL, which "
              "may let users outside the agent's group search it and reach into every export "
              "\u2014 remove it with: setfacl -b /var/lib/opencode-agent/coding");
}

// A directory keeps others out only if the human owns it and it has no ACL. Others must also lack
// the search bit, and the group may hold search only when that group is private to the human. 0600
// passes because no one may search it at all; root's or the agent's directories fail even at 0700.
TEST(KeepsOthersOut, OnlyADirectoryOfTheHumansThatNoOneElseMaySearch) {
    struct Case {
        DirectoryFacts facts;
        bool group_private;
        bool has_acl;
        bool expected;
    };
    const std::vector<Case> cases = {
        {dir(k_human, k_human_group, 0700), false, false, true},
        {dir(k_human, k_human_group, 0600), false, false, true},
        {dir(k_human, k_human_group, 0750), true, false, true},    // a private group
        {dir(k_human, k_human_group, 0750), false, false, false},  // a shared group
        {dir(k_human, k_human_group, 0701), true, false, false},   // others may search
        {dir(k_human, k_human_group, 0755), true, false, false},
        {dir(k_human, k_human_group, 0700), false, true, false},  // an ACL may name others
        {dir(0, 0, 0700), false, false, false},                   // root's: not the human's
        {dir(991, 985, 0700), false, false, false},               // the agent's
    };
    for (const Case& c : cases) {
        DirectoryFacts facts = c.facts;
        facts.group_private = c.group_private;
        facts.has_acl = c.has_acl;
        // Prints the permission bits in octal and the owner, so a failing row can be found.
        EXPECT_EQ(cli::keeps_others_out(facts, k_human), c.expected)
            << std::oct << (facts.mode & 07777) << " uid " << std::dec << facts.uid;
    }
}

// Each list runs from the root down to the export. One human-owned directory on the way that keeps
// others out is enough, so a 0700 home directory covers a 0755 project beneath it, and a 0700
// project covers itself under a world-writable sticky /tmp. The last argument is the path the
// refusal would suggest making private.
TEST(ReachabilityProblem, OneDirectoryOnTheWayThatKeepsOthersOutIsEnough) {
    const std::vector<DirectoryFacts> private_home = {dir(0, 0, 0755), dir(0, 0, 0755),
                                                      dir(k_human, k_human_group, 0700),
                                                      dir(k_human, k_human_group, 0755)};
    EXPECT_EQ(cli::reachability_problem(private_home, k_human, "/home/ann/proj", "/home/ann"),
              std::nullopt);
    const std::vector<DirectoryFacts> private_project = {dir(0, 0, 0755), dir(0, 0, 01777),
                                                         dir(k_human, k_human_group, 0700)};
    EXPECT_EQ(cli::reachability_problem(private_project, k_human, "/tmp/proj", "/tmp/proj"),
              std::nullopt);
}

// Here first_owned_by gives index 2, the home directory, the first in the list the human owns.
// Every directory on the way is searchable, so the refusal suggests chmod 0700 on the path passed
// for it.
TEST(ReachabilityProblem, ARefusalSaysWhatToMakePrivate) {
    const std::vector<DirectoryFacts> open_home = {dir(0, 0, 0755), dir(0, 0, 0755),
                                                   dir(k_human, k_human_group, 0755),
                                                   dir(k_human, k_human_group, 0700 | 0055)};
    ASSERT_EQ(cli::first_owned_by(open_home, k_human), 2u);
    EXPECT_EQ(cli::reachability_problem(open_home, k_human, "/home/ann/proj", "/home/ann"),
              "refusing to export /home/ann/proj: other users, the agent among them, can reach it "
              "by its path, where a set-uid program the agent makes in the export would run as "
              "you \u2014 make a directory on the way private, for example: chmod 0700 "
              "/home/ann");
    // With no directory of the human's on the way, there is no index.
    EXPECT_EQ(cli::first_owned_by({dir(0, 0, 0755)}, k_human), std::nullopt);
}

}  // namespace
