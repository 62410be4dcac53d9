/*
 * Tests parse_bridge_dir_request, which takes exactly a directory, an owner uid and a gid. It
 * splits the directory into its parent and final name, and rejects each other shape with a fixed
 * message. describe flattens a success to [parent][name] owner:group, or an error to its text, for
 * expect_descriptions to compare.
 */
#include "cli/bridge_dir_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_cases.hpp"

namespace {

std::string describe(const std::vector<std::string>& args) {
    const auto parsed = cli::parse_bridge_dir_request(args);
    if (!parsed) return "error: " + parsed.error();
    return "[" + parsed->parent + "][" + parsed->name + "] " + std::to_string(parsed->owner) + ":" +
           std::to_string(parsed->group);
}

using Case = ArgumentCase;

const std::string k_top = "/var/lib/opencode-agent/coding/.bridges";
const std::string k_shape = "error: takes exactly <directory> <owner uid> <gid>";
const std::string k_path_error =
    "error: the directory must be an absolute path without . or .. components";
const std::string k_ids_error = "error: the owner uid and the gid must be decimal ids";

// /x splits into parent / and name x. Ids are stricter than plain decimals: leading zeros, a plus
// sign, surrounding spaces and 4294967295 are refused, while 4294967294 is accepted. The embedded
// NUL in /a\0b survives only because the length-taking string constructor is used.
TEST(BridgeDirRequest, ReadsOnlyTheShapesQuarroWrites) {
    const std::vector<Case> cases = {
        {{k_top, "0", "985"}, "[/var/lib/opencode-agent/coding][.bridges] 0:985"},
        {{k_top + "/1000", "1000", "985"}, "[" + k_top + "][1000] 1000:985"},
        {{"/x", "4294967294", "0"}, "[/][x] 4294967294:0"},
        {{}, k_shape},
        {{k_top, "0"}, k_shape},
        {{k_top, "0", "985", "/etc"}, k_shape},
        {{".bridges", "0", "985"}, k_path_error},
        {{k_top + "/..", "0", "985"}, k_path_error},
        {{k_top + "/../../../../etc", "0", "985"}, k_path_error},
        {{k_top + "/./1000", "1000", "985"}, k_path_error},
        {{std::string("/a\0b", 4), "0", "985"}, k_path_error},
        {{k_top + "/", "0", "985"}, "error: the directory must end in a name"},
        {{"/", "0", "985"}, "error: the directory must end in a name"},
        {{k_top, "root", "985"}, k_ids_error},
        {{k_top, "00", "985"}, k_ids_error},
        {{k_top, "+0", "985"}, k_ids_error},
        {{k_top, "-1", "985"}, k_ids_error},
        {{k_top, "0", ""}, k_ids_error},
        {{k_top, "0", "4294967295"}, k_ids_error},
        {{k_top, "0", " 985"}, k_ids_error},
        {{k_top, "0", "985 "}, k_ids_error},
    };
    expect_descriptions(cases, describe);
}

}  // namespace
