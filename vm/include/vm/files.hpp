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

// Which part of an atomic replacement failed.
enum class AtomicStage { create_temporary, write_temporary, rename };

struct AtomicWriteError {
    AtomicStage stage = AtomicStage::create_temporary;
    support::OsError os;
};

// Replaces `dir`/`name` with `data` so that readers see the old file or the
// new one, never a part: the data goes to a new file ".tmp" + six random
// alphanumerics in `dir` (created exclusively with `mode`), is flushed to disk
// and renamed over the target. The temporary file is removed on failure.
support::Result<void, AtomicWriteError> replace_file_atomically(const std::string& dir,
                                                                std::string_view name,
                                                                std::string_view data, mode_t mode);

// Removes a file; a missing one is success.
support::Result<void, support::OsError> remove_file_if_present(const std::string& path);

}  // namespace vm
