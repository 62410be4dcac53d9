/*
 * Refuses a path whose last component is a symbolic link, with a warning; a path that cannot be
 * lstat'd counts as fine.
 */
#include "cli/symlink_refusal.hpp"

#include <sys/stat.h>

#include "cli/output.hpp"
#include "cli/path_bytes.hpp"

namespace cli {

LinkCheck refuse_symlink(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        warn("quarro: " + display(path) + " must not be a symlink \u2014 refusing");
        return LinkCheck::refused;
    }
    return LinkCheck::fine;
}

}  // namespace cli
