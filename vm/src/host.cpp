/*
 * Gives commands one Host interface over a console, command runner, timer and program lookup.
 * SystemHost performs the real locking, sudo checks and libvirt queries. RecordingHost, built on a
 * RecordingRunner, returns success or empty results for each of them, and turns check failures
 * into warnings so work continues.
 */
#include "vm/host.hpp"

#include <fmt/format.h>

#include "vm/agent_access.hpp"
#include "vm/host_checks.hpp"
#include "vm/record_store.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// A single function-local static timer, shared by every host built without an explicit one.
Timer& system_timer() {
    static SystemTimer timer;
    return timer;
}

bool has_program_on_path(std::string_view name) {
    return find_program(name);
}

}  // namespace

Host::Host(Console& console, CommandRunner& runner, Timer& timer, ProgramLookup lookup)
    : console_(console), runner_(runner), timer_(timer), lookup_(std::move(lookup)) {}

SystemHost::SystemHost(Console& console, CommandRunner& runner)
    : Host(console, runner, system_timer(), has_program_on_path) {}

SystemHost::SystemHost(Console& console, CommandRunner& runner, Timer& timer, ProgramLookup lookup)
    : Host(console, runner, timer, std::move(lookup)) {}

RecordingHost::RecordingHost(Console& console, RecordingRunner& recorder)
    : Host(console, recorder, system_timer(), has_program_on_path) {}

RecordingHost::RecordingHost(Console& console, RecordingRunner& recorder, Timer& timer,
                             ProgramLookup lookup)
    : Host(console, recorder, timer, std::move(lookup)) {}

VmResult<StateLock> SystemHost::lock_state(const VmSettings& settings) {
    return acquire_state_lock(settings);
}

VmResult<StateLock> RecordingHost::lock_state(const VmSettings&) {
    // A default StateLock, so no lock file is taken.
    return StateLock();
}

VmResult<void> SystemHost::validate_sudo(const VmSettings& settings) {
    return vm::validate_sudo(runner(), settings);
}

VmResult<void> RecordingHost::validate_sudo(const VmSettings&) {
    return {};
}

VmResult<void> SystemHost::check_failed(std::string message) {
    return fail_with(std::move(message));
}

// A failed check only warns here, so later steps still run.
VmResult<void> RecordingHost::check_failed(std::string message) {
    warn(console(), message);
    return {};
}

std::optional<std::string> SystemHost::libvirt_domain_list(const VmSettings& settings,
                                                           std::string_view warning) {
    // Missing virsh or a disabled libvirt socket gives no list and no warning.
    if (!has_program("virsh") || !libvirt_socket_enabled(runner())) return std::nullopt;
    // The lambda lets both a sudo failure and a virsh failure reach the single warning below.
    auto listed = [&]() -> VmResult<std::string> {
        TRY(validate_sudo(settings));
        return capture_command(runner(), virsh_command(settings, {"list", "--all", "--name"}));
    }();
    if (!listed) {
        warn(console(), fmt::format("{}: {}", warning, listed.error().text()));
        return std::nullopt;
    }
    return std::move(*listed);
}

std::optional<std::string> RecordingHost::libvirt_domain_list(const VmSettings&, std::string_view) {
    return std::nullopt;
}

void SystemHost::show_planned(std::string_view, std::string_view) {}

// Prints the text between named markers.
void RecordingHost::show_planned(std::string_view name, std::string_view text) {
    say(console(), fmt::format("--- {} ---", name));
    console().out(text);
    say(console(), fmt::format("--- end {} ---", name));
}

VmResult<std::string> SystemHost::agent_config(const VmSettings& settings) {
    return read_agent_config(runner(), settings);
}

VmResult<std::string> RecordingHost::agent_config(const VmSettings&) {
    return std::string();
}

}  // namespace vm
