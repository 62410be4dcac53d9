// The text of an operating-system error: "<description> (os error <n>)".
#pragma once

#include <string>

namespace support {

// An errno value with its conventional text.
struct OsError {
    int code = 0;
    std::string message() const;
};

// "No such file or directory (os error 2)" for 2.
std::string os_error_text(int code);

// The OsError of the current errno.
OsError last_os_error();

}  // namespace support
