// A test fixture with a private directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/temp_dir.hpp"

namespace policy_rules_test {

class TempRootTest : public testing::Test {
protected:
    harness::TempDir dir_;
    // The directory's canonical path.
    const std::string root_ = dir_.path();
};

}  // namespace policy_rules_test
