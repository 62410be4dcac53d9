// The side effects a subcommand may have, gathered so that tests can supply
// their own: where lines are written, which runner starts programs, the clock
// and the lookup of programs on PATH.
#pragma once

#include <functional>
#include <string_view>

#include "vm/console.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"
#include "vm/timer.hpp"

namespace vm {

enum class RunMode { real, dry_run };

// The mode the settings ask for (for up and down, after --dry-run is merged in).
inline RunMode run_mode(const VmSettings& settings) {
    return settings.dry_run ? RunMode::dry_run : RunMode::real;
}

// Whether a program of that name can be started (find_program by default).
using ProgramLookup = std::function<bool(std::string_view name)>;

class Host {
public:
    Host(Console& console, CommandRunner& real, CommandRunner& dry_run);
    Host(Console& console, CommandRunner& real, CommandRunner& dry_run, Timer& timer,
         ProgramLookup lookup);

    Console& console() { return console_; }

    // The runner for a mode: the dry-run one prints the steps that would
    // change the machine; both run the commands that only read.
    CommandRunner& runner(RunMode mode) { return mode == RunMode::dry_run ? dry_run_ : real_; }

    Timer& timer() { return timer_; }

    bool has_program(std::string_view name) const { return lookup_(name); }

private:
    Console& console_;
    CommandRunner& real_;
    CommandRunner& dry_run_;
    Timer& timer_;
    ProgramLookup lookup_;
};

}  // namespace vm
