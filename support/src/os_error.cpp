#include "support/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace support {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

std::string OsError::message() const {
    return os_error_text(code);
}

OsError last_os_error() {
    return OsError{errno};
}

}  // namespace support
