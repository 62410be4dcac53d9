// Tables of argument vectors and the one-line description a parse of them
// must give.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

struct ArgumentCase {
    std::vector<std::string> args;
    std::string expected;
};

// Checks every case, naming its arguments (each in brackets) on a mismatch.
inline void expect_descriptions(
    const std::vector<ArgumentCase>& cases,
    const std::function<std::string(const std::vector<std::string>&)>& describe) {
    for (const ArgumentCase& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        EXPECT_EQ(describe(c.args), c.expected) << "arguments " << shown;
    }
}
