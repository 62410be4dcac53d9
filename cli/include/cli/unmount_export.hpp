// Removing an export's mount through sudo.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/stop.hpp"
#include "support/result.hpp"

namespace cli {

// Whether the unmount detaches a busy mount (umount -l).
enum class Lazy { no, yes };

// sudo umount [-l] -- <path>. The "--" keeps a path that starts with "-"
// (from a coding root named so) from being read as an option by a root process.
std::vector<std::string> unmount_command(std::string_view path, Lazy lazy);

// Runs the unmount with the terminal inherited. The Stop's message is
// non-empty only when sudo could not be started.
support::Result<void, Stop> unmount_export(std::string_view path, Lazy lazy);

}  // namespace cli
