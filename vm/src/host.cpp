#include "vm/host.hpp"

#include "vm/host_checks.hpp"

namespace vm {

namespace {

Timer& system_timer() {
    static SystemTimer timer;
    return timer;
}

}  // namespace

Host::Host(Console& console, CommandRunner& real, CommandRunner& dry_run)
    : Host(console, real, dry_run, system_timer(),
           [](std::string_view name) { return find_program(name); }) {}

Host::Host(Console& console, CommandRunner& real, CommandRunner& dry_run, Timer& timer,
           ProgramLookup lookup)
    : console_(console),
      real_(real),
      dry_run_(dry_run),
      timer_(timer),
      lookup_(std::move(lookup)) {}

}  // namespace vm
