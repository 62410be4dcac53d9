// Replacing `quarro` by another program (exec), keeping the process id.
#pragma once

#include <string_view>

#include "cli/stop.hpp"
#include "support/process.hpp"

namespace cli {

// Flushes both streams and execs `command`. Returns only on failure, with
// "quarro: could not run <what>: <error>" and status 127 when the error is
// "not found" (ENOENT), else 1.
Stop replace_process(const support::ProcessSpec& command, std::string_view what);

}  // namespace cli
