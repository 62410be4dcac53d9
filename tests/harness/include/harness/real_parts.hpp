// GoogleTest support for tests on real parts (real mounts, the test accounts).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness/users.hpp"

namespace harness {

// Why tests on real parts cannot run in this process, or nothing when they can:
// not root, the private mount namespace could not be entered, or the test
// accounts are missing. The first call enters the private mount namespace;
// later calls give the same answer.
const std::optional<std::string>& real_parts_unavailable();

// Base fixture: enters the private mount namespace once per test suite and skips
// every test with the reason when real parts are unavailable.
class RealPartsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;

    // The test accounts; valid in a test that was not skipped.
    const TestUsers& users() const { return users_; }

private:
    TestUsers users_;
};

}  // namespace harness
