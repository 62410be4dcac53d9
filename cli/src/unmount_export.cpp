/*
 * Builds the sudo umount command for an export path, optionally as a lazy unmount, and runs it as
 * one step with the terminal's streams.
 */
#include "cli/unmount_export.hpp"

#include "cli/run_step.hpp"

namespace cli {

std::vector<std::string> unmount_command(std::string_view path, Lazy lazy) {
    std::vector<std::string> argv{"sudo", "umount"};
    // "-l" asks umount for a lazy unmount, which detaches the mount even while it is busy.
    if (lazy == Lazy::yes) argv.emplace_back("-l");
    // "--" ends the options, so a path that begins with "-" is taken as a path and not as an
    // option.
    argv.emplace_back("--");
    argv.emplace_back(path);
    return argv;
}

support::Result<void, Stop> unmount_export(std::string_view path, Lazy lazy) {
    return run_step(inherited_command(unmount_command(path, lazy)));
}

}  // namespace cli
