/*
 * Table-driven tests of three branch rules. is_valid_branch_name judges a name by its characters
 * and length alone; check_branch runs the length, validity, default-branch and prefix checks in a
 * fixed order and reports the first failure as an error refusal; choose_default_branch picks a
 * default branch from symbolic-ref output, falling back on whether main and master exist. Each row
 * pairs an input with its expected outcome, so a new case is added as one more row.
 */
#include "policy/branch_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using policy::check_branch;
using policy::choose_default_branch;
using policy::GitRefFormat;
using policy::is_valid_branch_name;
using policy::Presence;

// Exact refusal for a name without one of the ten prefixes. The rows show that the slash is part
// of the prefix ("feat" and "feature/x" fail) and that case matters ("Feat/x" fails).
constexpr char k_prefix_refusal[] =
    "branch must start with one of: feat/, fix/, docs/, chore/, refactor/, test/, perf/, "
    "build/, ci/, style/";

// One row for is_valid_branch_name: the name and whether it must be accepted.
struct NameCase {
    std::string name;
    bool valid;
};

class BranchName : public testing::TestWithParam<NameCase> {};

TEST_P(BranchName, IsJudgedByTheCharacterRules) {
    // The name is streamed so that a failing row can be identified in the output.
    EXPECT_EQ(is_valid_branch_name(GetParam().name), GetParam().valid) << GetParam().name;
}

// The length limit is 200 characters: 200 'a' pass and 201 fail. The character rules alone accept
// ".lock" endings, "//" and a trailing '.'; in check_branch only the git verdict refuses
// "feat/x.lock". The NUL row is built with an explicit length of 8 so that the NUL byte stays
// inside the string.
INSTANTIATE_TEST_SUITE_P(
    Table, BranchName,
    testing::Values(
        NameCase{"feat/add-x", true}, NameCase{"a", true}, NameCase{"A.b_c-9/x", true},
        NameCase{"feat/x.lock", true}, NameCase{"feat//x", true}, NameCase{"feat/x.", true},
        NameCase{std::string(200, 'a'), true}, NameCase{std::string(201, 'a'), false},
        NameCase{"", false}, NameCase{"-x", false}, NameCase{"/x", false}, NameCase{"x/", false},
        NameCase{"feat/a..b", false}, NameCase{"feat/x@{1}", false}, NameCase{"feat/@", false},
        NameCase{"feat/a b", false}, NameCase{"feat/\xC3\xA9", false}, NameCase{"feat/a~1", false},
        NameCase{"feat/a^", false}, NameCase{"feat/a:b", false}, NameCase{"feat/a?", false},
        NameCase{"feat/a*", false}, NameCase{"feat/[a]", false}, NameCase{"feat/a\\b", false},
        NameCase{"feat/a\tb", false}, NameCase{"feat/a\x7f", false},
        NameCase{std::string("feat/a\0b", 8), false}, NameCase{"feat/{x}", false}));

struct BranchCase {
    std::string branch;
    std::string default_branch;
    GitRefFormat git;
    // When a refusal is given, both its message and its kind are checked.
    std::optional<std::string> refusal;  // absent: accepted
};

class Branch : public testing::TestWithParam<BranchCase> {};

TEST_P(Branch, IsCheckedInOrder) {
    const BranchCase& c = GetParam();
    const auto result = check_branch(c.branch, c.default_branch, c.git);
    if (!c.refusal) {
        // The streamed error is only evaluated when the expectation fails, that is, when result
        // does hold an error.
        EXPECT_TRUE(result.ok()) << c.branch << ": " << result.error().message;
        return;
    }
    ASSERT_FALSE(result.ok()) << c.branch;
    EXPECT_EQ(result.error().message, *c.refusal);
    // Every refusal check_branch gives in this table is of kind error.
    EXPECT_EQ(result.error().kind, policy::RefusalKind::error);
}

// The rows fix the order. "main"/"main" with git rejected gives "invalid branch name", so validity
// comes before the default-branch check. "main"/"main" with git accepted gives the default-branch
// refusal, not the prefix refusal, so the default check comes before the prefix check. "feat/"
// plus 195 'x' is 200 characters and passes; 196 'x' makes 201 and is too long. 195 'x' plus one
// two-byte character is 201 characters, so it is too long even though git rejects it.
INSTANTIATE_TEST_SUITE_P(
    Table, Branch,
    testing::Values(
        BranchCase{"feat/add-x", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"fix/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"docs/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"chore/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"refactor/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"test/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"perf/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"build/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"ci/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"style/y", "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"feature/x", "main", GitRefFormat::accepted, k_prefix_refusal},
        BranchCase{"feat", "main", GitRefFormat::accepted, k_prefix_refusal},
        BranchCase{"Feat/x", "main", GitRefFormat::accepted, k_prefix_refusal},
        BranchCase{"main", "main", GitRefFormat::accepted,
                   "refusing to open a PR from the default branch"},
        // a default branch that carries a prefix is still refused
        BranchCase{"feat/x", "feat/x", GitRefFormat::accepted,
                   "refusing to open a PR from the default branch"},
        BranchCase{"fix/", "main", GitRefFormat::accepted, "invalid branch name: fix/"},
        BranchCase{"feat/x.lock", "main", GitRefFormat::rejected,
                   "invalid branch name: feat/x.lock"},
        // git's verdict counts even for the default branch
        BranchCase{"main", "main", GitRefFormat::rejected, "invalid branch name: main"},
        BranchCase{"-feat/x", "main", GitRefFormat::accepted, "invalid branch name: -feat/x"},
        BranchCase{"/feat/x", "main", GitRefFormat::accepted, "invalid branch name: /feat/x"},
        BranchCase{"feat/a..b", "main", GitRefFormat::accepted, "invalid branch name: feat/a..b"},
        BranchCase{"feat/a@b", "main", GitRefFormat::accepted, "invalid branch name: feat/a@b"},
        BranchCase{"feat/a b", "main", GitRefFormat::accepted, "invalid branch name: feat/a b"},
        BranchCase{"feat/\xC3\xA9", "main", GitRefFormat::accepted,
                   "invalid branch name: feat/\xC3\xA9"},
        BranchCase{"", "main", GitRefFormat::accepted, "invalid branch name: "},
        BranchCase{"feat/" + std::string(195, 'x'), "main", GitRefFormat::accepted, std::nullopt},
        BranchCase{"feat/" + std::string(196, 'x'), "main", GitRefFormat::accepted,
                   "branch is too long"},
        // too long is judged in characters, and before the character rule
        BranchCase{"feat/" + std::string(195, 'x') + "\xC3\xA9", "main", GitRefFormat::rejected,
                   "branch is too long"},
        BranchCase{"feat/" + std::string(97, '\xC3') /* ill-formed */, "main",
                   GitRefFormat::accepted,
                   "invalid branch name: feat/" + std::string(97, '\xC3')}));

// 200 two-byte characters are 400 bytes but only 200 characters, so the length check passes and
// the non-ASCII character rule refuses the name.
TEST(Branch, TwoHundredMultiByteCharactersAreNotTooLong) {
    // 200 characters of two bytes each: not "too long", but invalid.
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "\xC3\xA9";
    const auto result = check_branch(name, "main", GitRefFormat::accepted);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "invalid branch name: " + name);
}

// symbolic_ref is the raw command output, or nullopt when there was none; main and master tell
// whether those branches exist.
struct DefaultCase {
    std::optional<std::string> symbolic_ref;
    Presence main;
    Presence master;
    std::string expected;
};

class DefaultBranch : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultBranch, IsChosen) {
    const DefaultCase& c = GetParam();
    // The string_view points into c, which outlives the call.
    std::optional<std::string_view> output;
    if (c.symbolic_ref) output = *c.symbolic_ref;
    EXPECT_EQ(choose_default_branch(output, c.main, c.master), c.expected);
}

// Trace: "  origin/trunk \r\n" is trimmed of its surrounding whitespace and loses one leading
// "origin/", giving "trunk". "origin/origin/x" loses only the first prefix. Output without the
// prefix is taken as it is. A valid name wins even when main exists. Empty output, no output, or a
// name that is not valid ("origin/", a space, "..") falls back to main if it exists, otherwise to
// master if it exists, otherwise to main.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultBranch,
    testing::Values(
        DefaultCase{"origin/develop\n", Presence::present, Presence::present, "develop"},
        DefaultCase{"  origin/trunk \r\n", Presence::absent, Presence::absent, "trunk"},
        DefaultCase{"develop\n", Presence::absent, Presence::present, "develop"},
        DefaultCase{"origin/release/2.x\n", Presence::absent, Presence::absent, "release/2.x"},
        DefaultCase{"origin/origin/x\n", Presence::absent, Presence::absent, "origin/x"},
        DefaultCase{"origin/\n", Presence::absent, Presence::present, "master"},
        DefaultCase{"origin/my branch\n", Presence::present, Presence::present, "main"},
        DefaultCase{"origin/..\n", Presence::absent, Presence::present, "master"},
        DefaultCase{"", Presence::absent, Presence::absent, "main"},
        DefaultCase{std::nullopt, Presence::absent, Presence::absent, "main"},
        DefaultCase{std::nullopt, Presence::present, Presence::absent, "main"},
        DefaultCase{std::nullopt, Presence::present, Presence::present, "main"},
        DefaultCase{std::nullopt, Presence::absent, Presence::present, "master"}));

}  // namespace
