/*
 * Builds and runs the sudo command through which this program, found through its own executable
 * path, unmounts an export as root.
 */
#include "cli/unmount_export.hpp"

#include "cli/own_executable.hpp"
#include "cli/run_step.hpp"

namespace cli {

std::vector<std::string> unmount_command(std::string_view exe, std::string_view path, Lazy lazy) {
    // Trailing slashes are dropped except for a lone "/": "/srv/code/web/" is passed as
    // "/srv/code/web", and it follows "-l" when the unmount is lazy.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::vector<std::string> argv{"sudo", std::string(exe), "__unmount-export"};
    if (lazy == Lazy::yes) argv.emplace_back("-l");
    argv.emplace_back(path);
    return argv;
}

support::Result<void, Stop> unmount_export(std::string_view path, Lazy lazy) {
    auto exe = own_executable();
    if (!exe)
        return support::fail(
            stop_with("could not locate the quarro binary: " + exe.error().message()));
    return run_step(inherited_command(unmount_command(*exe, path, lazy)));
}

}  // namespace cli
