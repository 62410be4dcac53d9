/*
 * Runs named steps in order, printing '[n/total] name' before each one and its elapsed seconds
 * after. It stops at the first failing step and returns that step's error, so no later step runs.
 */
#include "vm/steps.hpp"

#include <fmt/format.h>

namespace vm {

VmResult<void> run_steps(Console& console, Timer& timer, const std::vector<Step>& steps) {
    std::size_t number = 0;
    for (const Step& step : steps) {
        ++number;
        say(console, fmt::format("[{}/{}] {}", number, steps.size(), step.name));
        const auto started = timer.now();
        auto outcome = step.run();
        const double seconds = seconds_between(started, timer.now());
        if (!outcome) {
            say(console, fmt::format("    failed after {:.2f}s", seconds));
            return outcome;
        }
        say(console, fmt::format("    ok ({:.2f}s)", seconds));
    }
    return {};
}

}  // namespace vm
