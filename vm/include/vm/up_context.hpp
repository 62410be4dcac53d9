// UpContext: one `quarro vm up`, built before the first step and handed to
// every step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vm/run_id.hpp"
#include "vm/settings.hpp"
#include "vm/timer.hpp"

namespace vm {

struct UpContext {
    VmSettings settings;
    RunNames names;   // id, domain, alias, run directory, key directory, key
    std::string mem;  // the option values exactly as typed
    std::string cpus;
    std::string disk;
    std::uint64_t mem_mib = 0;
    std::uint64_t timeout = 0;  // seconds
    std::optional<std::uint16_t> requested_port;
    std::uint16_t port = 0;  // --port or ssh_port; the picked port after preflight
    std::string public_key;  // set by the ssh key step
    std::optional<Timer::Clock::time_point> start_time;  // just before the domain starts
    bool strict = true;                                  // whether the guest's host key was scanned
    std::string known_hosts;                             // the scanned host keys
    std::string work_dir;                                // private, removed when up ends
};

}  // namespace vm
