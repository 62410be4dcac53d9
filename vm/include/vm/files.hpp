// File-system helpers for the user's own state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vm {

// mkdir -p: creates `path` and its missing parents with `mode` (subject to
// the umask). An existing directory is success.
support::Result<void, support::OsError> create_directories(const std::string& path, mode_t mode);

// Removes a file; a missing one is success.
support::Result<void, support::OsError> remove_file_if_present(const std::string& path);

}  // namespace vm
