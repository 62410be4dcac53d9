// The numbered steps of up and down with their progress lines:
//   quarro vm: [<n>/<total>] <name>
//   quarro vm:     ok (<seconds>s)        or      quarro vm:     failed after <seconds>s
// each step timed on its own, two decimals. The first failure ends the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vm/console.hpp"
#include "vm/error.hpp"
#include "vm/timer.hpp"

namespace vm {

struct Step {
    std::string name;
    std::function<VmResult<void>()> run;
};

VmResult<void> run_steps(Console& console, Timer& timer, const std::vector<Step>& steps);

}  // namespace vm
