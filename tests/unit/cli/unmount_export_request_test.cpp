/*
 * Tests parsing of the unmount request's arguments: an optional leading -l for a lazy unmount,
 * then exactly one absolute agent-side path, split into its parent and its final name. describe
 * folds a result or an error into one string, so each case is a single comparison.
 */
#include "cli/unmount_export_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_cases.hpp"

namespace {

// Success renders as [parent][name] with lazy appended when -l was given; failure renders as
// error: and the message.
std::string describe(const std::vector<std::string>& args) {
    const auto parsed = cli::parse_unmount_export_request(args);
    if (!parsed) return "error: " + parsed.error();
    return "[" + parsed->parent + "][" + parsed->name + "]" + (parsed->lazy ? " lazy" : "");
}

using Case = ArgumentCase;

const std::string k_export = "/var/lib/opencode-agent/coding/app";
const std::string k_shape = "error: takes exactly [-l] <agent-side path>";
const std::string k_path_error =
    "error: the agent-side path must be an absolute path without . or .. components";

TEST(UnmountExportRequest, ReadsOnlyTheShapesQuarroWrites) {
    // A -l anywhere but first, a repeated -l before the path, or a -- gives the shape error. A
    // lone -l, or -l -l, is taken as the path and fails the path rule, as do . or .. components
    // and an embedded NUL. A path ending in a slash, even /, has no final name.
    const std::vector<Case> cases = {
        {{k_export}, "[/var/lib/opencode-agent/coding][app]"},
        {{"-l", k_export}, "[/var/lib/opencode-agent/coding][app] lazy"},
        {{"/x"}, "[/][x]"},
        {{}, k_shape},
        {{"-l"}, k_path_error},
        {{"-f", k_export}, k_shape},
        {{k_export, "-l"}, k_shape},
        {{"-l", "-l", k_export}, k_shape},
        {{k_export, "/var/lib/opencode-agent"}, k_shape},
        {{"--", k_export}, k_shape},
        {{"app"}, k_path_error},
        {{"-l", "-l"}, k_path_error},
        {{k_export + "/.."}, k_path_error},
        {{"/var/lib/opencode-agent/coding/../../../../dev"}, k_path_error},
        {{std::string("/a\0b", 4)}, k_path_error},
        {{k_export + "/"}, "error: the agent-side path must end in a name"},
        {{"/"}, "error: the agent-side path must end in a name"},
    };
    expect_descriptions(cases, describe);
}

}  // namespace
