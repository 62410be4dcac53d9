// The side effects a subcommand may have, gathered so that tests can supply
// their own: where lines are written and which runner starts programs.
#pragma once

#include "vm/console.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"

namespace vm {

enum class RunMode { real, dry_run };

// The mode the settings ask for (for up and down, after --dry-run is merged in).
inline RunMode run_mode(const VmSettings& settings) {
    return settings.dry_run ? RunMode::dry_run : RunMode::real;
}

class Host {
public:
    Host(Console& console, CommandRunner& real, CommandRunner& dry_run)
        : console_(console), real_(real), dry_run_(dry_run) {}

    Console& console() { return console_; }

    // The runner for a mode: the dry-run one prints the steps that would
    // change the machine; both run the commands that only read.
    CommandRunner& runner(RunMode mode) { return mode == RunMode::dry_run ? dry_run_ : real_; }

private:
    Console& console_;
    CommandRunner& real_;
    CommandRunner& dry_run_;
};

}  // namespace vm
