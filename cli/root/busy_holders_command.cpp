// quarro __busy-holders <target>: the holder lines on standard output. `quarro`
// runs this on itself through sudo so that every process is visible.
#include <unistd.h>

#include "cli/busy_holders.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace cli {

int run_busy_holders(const std::string& target) {
    flush_output();
    FdSink out(STDOUT_FILENO);
    auto scanned = scan_busy_holders(target, out);
    if (scanned) scanned = out.flush();
    if (!scanned)
        return report(stop_with("could not scan for mount holders: " + scanned.error().message()));
    return k_exit_success;
}

}  // namespace cli
