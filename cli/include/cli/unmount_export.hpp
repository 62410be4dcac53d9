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

// sudo <quarro> __unmount-export [-l] <path>: the root step of `quarro` at
// `exe`, which never follows a link to the mount. Trailing slashes are
// dropped from the path (the step takes a path that ends in a name).
std::vector<std::string> unmount_command(std::string_view exe, std::string_view path, Lazy lazy);

// Runs the unmount with the terminal inherited. The Stop's message is
// non-empty only when the step could not be started.
support::Result<void, Stop> unmount_export(std::string_view path, Lazy lazy);

}  // namespace cli
