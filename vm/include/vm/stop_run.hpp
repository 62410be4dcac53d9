// Stopping one run: the five steps of `quarro vm down` for one id.
#pragma once

#include <string>

#include "vm/error.hpp"
#include "vm/host.hpp"
#include "vm/settings.hpp"

namespace vm {

enum class KeepFiles { no, yes };            // --keep: keep the run and key directories
enum class PowerOff { clean_first, force };  // --force skips the clean poweroff

// Stops the run `id`, whatever is left of it: domain (clean poweroff, destroy,
// undefine), the agent's access, the run and key directories, last-id.
// Dry-run when the settings say so or `dry_run_flag` is set. Succeeds for a
// run that exists nowhere.
VmResult<void> stop_run(const VmSettings& settings, const std::string& id, KeepFiles keep,
                        PowerOff power_off, bool dry_run_flag, Host& host);

}  // namespace vm
