// Reading whole files, writing all of a buffer, and replacing a file whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace support {

// The raw bytes of the file at `path` (opened O_RDONLY|O_CLOEXEC).
Result<std::string, OsError> read_file(const std::string& path);

// The raw bytes readable from `fd` until end of file.
Result<std::string, OsError> read_all(int fd);

// The raw bytes readable from `fd`, until end of file or until more than
// `limit` have come: a result longer than `limit` means there is more, however
// much (for files someone else may grow while they are read).
Result<std::string, OsError> read_up_to(int fd, std::size_t limit);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Result<void, OsError> write_all(int fd, std::string_view data);

// Which part of an atomic replacement failed.
enum class AtomicStage { create_temporary, write_temporary, rename };

struct AtomicWriteError {
    AtomicStage stage = AtomicStage::create_temporary;
    OsError os;
};

// Replaces the file `name` in the directory `dir_fd` with `data` so that
// readers see the old file or the new one, never a part: the data goes to a
// new file ".tmp" + six random alphanumerics in that directory (created
// exclusively with `mode`, without following a link), is flushed to disk and
// renamed over `name`. The temporary file is removed on failure. Everything
// happens relative to the descriptor, never through the directory's path.
Result<void, AtomicWriteError> replace_file_at(int dir_fd, std::string_view name,
                                               std::string_view data, mode_t mode);

// The same for the directory at `dir` (opened once, O_DIRECTORY); a failure
// to open it is one to create the temporary file.
Result<void, AtomicWriteError> replace_file(const std::string& dir, std::string_view name,
                                            std::string_view data, mode_t mode);

}  // namespace support
