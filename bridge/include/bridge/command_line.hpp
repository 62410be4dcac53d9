// The bridge's command line: options, their values and the usage errors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "names/shared_names.hpp"

namespace bridge {

inline constexpr char k_usage[] =
    "usage: quarro-bridge --socket <path> --allow-uid <uid> --allow-gid <gid> "
    "[--projects-root <path>] [--parent-pid <pid>]";

inline constexpr char k_version_line[] = "quarro-bridge 1.8.0\n";

// The accepted command line, before any start-up check.
struct BridgeOptions {
    std::string socket;  // as given
    std::uint32_t allow_uid = 0;
    std::uint32_t allow_gid = 0;
    std::string coding_root = std::string(names::k_coding_root);
    std::int64_t parent_pid = 0;  // below 2: no parent watch
};

// -h or --help anywhere.
struct HelpRequested {};

// --version anywhere (help wins).
struct VersionRequested {};

// A command-line error: the message printed after "quarro-bridge: ".
struct UsageError {
    std::string message;
};

using ParsedCommandLine = std::variant<BridgeOptions, HelpRequested, VersionRequested, UsageError>;

// Parses the arguments (program name excluded).
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

}  // namespace bridge
