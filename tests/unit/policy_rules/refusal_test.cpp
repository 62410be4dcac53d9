/*
 * Checks that the two refusal kinds have the names the bridge reports, and that refuse and
 * refuse_not_exported each give a failed Checked value with their kind and message.
 */
#include "policy/refusal.hpp"

#include <gtest/gtest.h>

namespace {

using policy::RefusalKind;

TEST(Refusal, KindsHaveTheNamesTheBridgeReports) {
    EXPECT_EQ(policy::refusal_kind_name(RefusalKind::error), "error");
    EXPECT_EQ(policy::refusal_kind_name(RefusalKind::not_exported), "not-exported");
}

TEST(Refusal, HelpersBuildTheirKind) {
    const policy::Checked<int> error = policy::refuse("no");
    ASSERT_FALSE(error.ok());
    // The extra parentheses keep the brace initializer's comma from splitting the macro's
    // arguments.
    EXPECT_EQ(error.error(), (policy::Refusal{RefusalKind::error, "no"}));
    const policy::Checked<void> not_exported = policy::refuse_not_exported("elsewhere");
    ASSERT_FALSE(not_exported.ok());
    EXPECT_EQ(not_exported.error(), (policy::Refusal{RefusalKind::not_exported, "elsewhere"}));
}

}  // namespace
