// Stopping one run: the five steps of `quarro vm down` for one id.
#pragma once

#include <string>

#include "vm/error.hpp"
#include "vm/host.hpp"
#include "vm/settings.hpp"

namespace vm {

enum class KeepFiles { no, yes };  // --keep: keep the run and key directories

// Stops the run `id`, whatever is left of it: domain (clean poweroff, destroy,
// undefine), the agent's access, the run and key directories, last-id. A
// recording host makes it a dry run. Succeeds for a run that exists nowhere.
VmResult<void> stop_run(const VmSettings& settings, const std::string& id, KeepFiles keep,
                        PowerOff power_off, Host& host);

}  // namespace vm
