// Test texts written with {H} for GITHUB_HOST and {A} for GITHUB_ALIAS, so the
// tables hold whatever host the library was built for.
#pragma once

#include <string>
#include <string_view>

#include "policy/github.hpp"

namespace policy_rules_test {

inline std::string with_host(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("{H}")) {
            out += policy::GITHUB_HOST;
            i += 2;
        } else if (rest.starts_with("{A}")) {
            out += policy::GITHUB_ALIAS;
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace policy_rules_test
