// parse_config_listing and find_local_url_rewrites on what git itself prints
// for the three scopes the bridge asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/config_listing.hpp"
#include "repo_fixture.hpp"
#include "support/process.hpp"
#include "temp_root_fixture.hpp"

namespace {

using policy::ConfigPair;
using policy::find_local_url_rewrites;
using policy::parse_config_listing;
using namespace policy_rules_test;

// Each test gets a fresh repository and an empty global config file under the temp root. Every git
// call is given global_, so the --global scope reads and writes that file.
class UrlRewrites : public TempRootTest {
protected:
    void SetUp() override {
        repo_ = root_ + "/repo";
        global_ = root_ + "/global.gitconfig";
        ASSERT_TRUE(init_repository(repo_).ok());
        ASSERT_TRUE(write_file(global_, "").ok());
    }

    // Prepends "config", so callers pass only a scope and the key and value.
    void set_config(const std::vector<std::string>& scope_and_args) {
        std::vector<std::string> args = {"config"};
        args.insert(args.end(), scope_and_args.begin(), scope_and_args.end());
        const auto out = run_git(repo_, args, global_);
        ASSERT_TRUE(out.ok()) << out.error().message;
    }

    // The url.* pairs of one scope (empty: all scopes), as the bridge lists
    // them; git's exit status 1 means there are none.
    std::vector<ConfigPair> listing(const std::string& scope) {
        std::vector<std::string> args = {"config"};
        if (!scope.empty()) args.push_back(scope);
        // -z separates entries with NUL for parse_config_listing, and the pattern selects only
        // keys starting with "url.".
        args.insert(args.end(), {"-z", "--get-regexp", "^url\\."});
        const auto out = run_git(repo_, args, global_);
        // Any git failure, not just exit status 1, yields an empty list here.
        if (!out.ok()) return {};  // nothing matched (exit status 1)
        return parse_config_listing(*out);
    }

    // The global and system listings form the outer scopes. find_local_url_rewrites gets the
    // all-scope listing and these outer pairs, and returns what is not matched outside.
    std::vector<ConfigPair> local_rewrites() {
        std::vector<ConfigPair> outer = listing("--global");
        const auto system = listing("--system");
        outer.insert(outer.end(), system.begin(), system.end());
        return find_local_url_rewrites(listing(""), outer);
    }

    std::string repo_;
    std::string global_;
};

TEST_F(UrlRewrites, NoRulesAtAllGiveNone) {
    EXPECT_TRUE(local_rewrites().empty());
}

TEST_F(UrlRewrites, ARuleInTheGlobalConfigurationIsNotLocal) {
    set_config({"--global", "url.git@github.com:mirror/.insteadOf", "git@github.com:octo/"});
    // The global rule does show up in the all-scope listing, yet it is not reported as local.
    EXPECT_EQ(listing("").size(), 1U);
    EXPECT_TRUE(local_rewrites().empty());
}

TEST_F(UrlRewrites, TheSameRuleAlsoInTheRepositoryIsNotLocal) {
    set_config({"--global", "url.git@github.com:mirror/.insteadOf", "git@github.com:octo/"});
    set_config({"--local", "url.git@github.com:mirror/.insteadOf", "git@github.com:octo/"});
    EXPECT_TRUE(local_rewrites().empty());
}

TEST_F(UrlRewrites, ARepositoryLocalRuleIsFoundEvenWhenItChangesNothing) {
    set_config({"--local", "url.git@github.com:unrelated/.insteadOf", "nothing-matches:"});
    // git returns the key lowercased (insteadOf becomes insteadof), but the value is unchanged.
    EXPECT_EQ(
        local_rewrites(),
        (std::vector<ConfigPair>{{"url.git@github.com:unrelated/.insteadof", "nothing-matches:"}}));
}

// Matching needs both name and value, so the same name with another value counts as local.
TEST_F(UrlRewrites, TheSameNameWithAnotherValueInTheRepositoryIsLocal) {
    set_config({"--global", "url.git@github.com:mirror/.insteadOf", "git@github.com:octo/"});
    set_config({"--local", "url.git@github.com:mirror/.insteadOf", "git@github.com:other/"});
    EXPECT_EQ(local_rewrites(), (std::vector<ConfigPair>{{"url.git@github.com:mirror/.insteadof",
                                                          "git@github.com:other/"}}));
}

TEST_F(UrlRewrites, APushInsteadOfAndAValueWithALineFeedAreListedWhole) {
    set_config({"--local", "url.ssh://evil.example/.pushInsteadOf", "git@github.com:"});
    set_config({"--local", "url.x.insteadOf", "two\nlines"});
    // The value with a line feed comes back whole because -z separates entries with NUL, not
    // newline. Order follows git's listing.
    EXPECT_EQ(local_rewrites(),
              (std::vector<ConfigPair>{{"url.ssh://evil.example/.pushinsteadof", "git@github.com:"},
                                       {"url.x.insteadof", "two\nlines"}}));
}

}  // namespace
