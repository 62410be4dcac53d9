// Where the running `quarro` lies, for the steps it runs on itself as root.
#pragma once

#include <string>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace cli {

// The path of the running executable, from /proc/self/exe.
support::Result<std::string, support::OsError> own_executable();

}  // namespace cli
