// Reading whole files.
#pragma once

#include <string>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace support {

// The raw bytes of the file at `path` (opened O_RDONLY|O_CLOEXEC).
Result<std::string, OsError> read_file(const std::string& path);

// The raw bytes readable from `fd` until end of file.
Result<std::string, OsError> read_all(int fd);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Result<void, OsError> write_all(int fd, std::string_view data);

}  // namespace support
