/*
 * Reads the path of the running executable from the /proc/self/exe link.
 */
#include "cli/own_executable.hpp"

#include <unistd.h>

#include <cerrno>

namespace cli {

support::Result<std::string, support::OsError> own_executable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return support::fail(support::last_os_error());
    // readlink adds no NUL and cuts the result silently. A result that fills the whole buffer may
    // therefore be cut, so it is refused with ENAMETOOLONG.
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        return support::fail(support::OsError{ENAMETOOLONG});
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace cli
