/*
 * Tests parse_mount_export_request, which reads the three arguments of the mount step. They are a
 * host directory, an agent-side path split into its parent and final name, and an idmap option
 * decoded into uid and gid pairs. describe flattens each parse into one comparable line.
 * expect_descriptions then checks each case's arguments against its expected line. Every error
 * string names the argument that failed.
 */
#include "cli/mount_export_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_cases.hpp"

namespace {

// A parse as one line: the request's parts and mapping, or "error: <reason>".
std::string describe(const std::vector<std::string>& args) {
    // On failure only the reason is kept, prefixed so that errors and successes compare as plain
    // strings.
    const auto parsed = cli::parse_mount_export_request(args);
    if (!parsed) return "error: " + parsed.error();
    const cli::IdMapping& m = parsed->mapping;
    // A b: entry fills both the uid and gid pairs with the same ids, so it reads like equal u and
    // g entries.
    return parsed->host_directory + " -> [" + parsed->target_parent + "][" + parsed->target_name +
           "] u " + std::to_string(m.uid_from) + ">" + std::to_string(m.uid_to) + " g " +
           std::to_string(m.gid_from) + ">" + std::to_string(m.gid_to);
}

using Case = ArgumentCase;

const std::string k_coding = "/var/lib/opencode-agent/coding";
const std::string k_ids = "u:1000:991:1 g:1000:985:1";
// Returned whenever the argument count is anything but three.
const std::string k_shape =
    "error: takes exactly <host directory> <agent-side path> <idmap option>";
const std::string k_host_error =
    "error: the host directory must be an absolute path without . or .. components";
const std::string k_target_error =
    "error: the agent-side path must be an absolute path without . or .. components";
// Separate from the target error: the path is absolute and clean but has no final name, as with /
// or a trailing slash.
const std::string k_name_error = "error: the agent-side path must end in a name";
// Only these two shapes are accepted, and each range is fixed at 1.
const std::string k_idmap_error =
    "error: the idmap option must be u:<uid>:<uid>:1 g:<gid>:<gid>:1 or b:<id>:<id>:1";

// The accepted cases show / as a host directory and a target split at its last slash, including a
// split onto / itself. Names with spaces, non-UTF-8 bytes, or dots as in ..a and ... are ordinary
// components.
TEST(MountExportRequest, ReadsOnlyTheShapesQuarroWrites) {
    const std::string ok = k_coding + "][app] u 1000>991 g 1000>985";
    // The rejections cover relative or empty paths, . or .. components, and an embedded NUL. For
    // the idmap they pin canonical form: no leading zeros, signs or hex, no extra, missing or
    // stray spaces or fields, lowercase letters, u before g, and a count of 1. A target id of
    // 4294967295 is refused while 4294967294 passes.
    const std::vector<Case> cases = {
        // The shapes quarro writes.
        {{"/home/ann/app", k_coding + "/app", k_ids}, "/home/ann/app -> [" + ok},
        {{"/home/ann/app", k_coding + "/app", "b:991:991:1"},
         "/home/ann/app -> [" + k_coding + "][app] u 991>991 g 991>991"},
        {{"/", k_coding, k_ids}, "/ -> [/var/lib/opencode-agent][coding] u 1000>991 g 1000>985"},
        {{"/home/ann/app", "/app", k_ids}, "/home/ann/app -> [/][app] u 1000>991 g 1000>985"},
        {{"/h/caf\xe9", k_coding + "/caf\xe9", k_ids},
         "/h/caf\xe9 -> [" + k_coding + "][caf\xe9] u 1000>991 g 1000>985"},
        {{"/h/a b", k_coding + "/a b", k_ids},
         "/h/a b -> [" + k_coding + "][a b] u 1000>991 g 1000>985"},
        {{"/h/...", k_coding + "/..a", k_ids},
         "/h/... -> [" + k_coding + "][..a] u 1000>991 g 1000>985"},
        {{"/h/app", k_coding + "/app", "u:0:4294967294:1 g:0:0:1"},
         "/h/app -> [" + k_coding + "][app] u 0>4294967294 g 0>0"},
        // The argument count.
        {{}, k_shape},
        {{"/h/app", k_coding + "/app"}, k_shape},
        {{"/h/app", k_coding + "/app", k_ids, "/etc"}, k_shape},
        // The host directory.
        {{"h/app", k_coding + "/app", k_ids}, k_host_error},
        {{"", k_coding + "/app", k_ids}, k_host_error},
        {{"/h/../etc", k_coding + "/app", k_ids}, k_host_error},
        {{"/h/./app", k_coding + "/app", k_ids}, k_host_error},
        {{"/h/app/..", k_coding + "/app", k_ids}, k_host_error},
        {{"/h/app/.", k_coding + "/app", k_ids}, k_host_error},
        {{std::string("/h/a\0b", 6), k_coding + "/app", k_ids}, k_host_error},
        // The agent-side path.
        {{"/h/app", "app", k_ids}, k_target_error},
        {{"/h/app", "", k_ids}, k_target_error},
        {{"/h/app", k_coding + "/..", k_ids}, k_target_error},
        {{"/h/app", k_coding + "/.", k_ids}, k_target_error},
        {{"/h/app", k_coding + "/../../../../etc", k_ids}, k_target_error},
        {{"/h/app", std::string("/a\0/b", 5), k_ids}, k_target_error},
        {{"/h/app", k_coding + "/", k_ids}, k_name_error},
        {{"/h/app", "/", k_ids}, k_name_error},
        {{"/h/app", "//", k_ids}, k_name_error},
        // The idmap option: exactly the two forms, canonical decimal, range 1.
        {{"/h/app", k_coding + "/app", ""}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "g:1000:985:1 u:1000:991:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:1  g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:1 g:1000:985:1 "}, k_idmap_error},
        {{"/h/app", k_coding + "/app", " u:1000:991:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:2 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:1 g:1000:985:01"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:01000:991:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:+1000:991:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:-1:991:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:4294967295:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:99999999999:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u::991:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:1:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:0x3df:1 g:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "U:1000:991:1 G:1000:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "b:991:991:1 g:1:985:1"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "b:991:991:1\n"}, k_idmap_error},
        {{"/h/app", k_coding + "/app", "u:1000:991:1,g:1000:985:1"}, k_idmap_error},
    };
    // Each case's arguments go through describe and must produce exactly the expected line.
    expect_descriptions(cases, describe);
}

}  // namespace
