// The three subcommands. Each returns success or the error that ends the
// process with status 1.
#pragma once

#include "vm/cli.hpp"
#include "vm/error.hpp"
#include "vm/host.hpp"
#include "vm/settings.hpp"

namespace vm {

inline constexpr char k_root_refusal[] =
    "run as your normal user, not with sudo (it promotes only what it needs)";

// up and down promote single commands with sudo and never run wholly as root.
VmResult<void> refuse_root(const VmSettings& settings);

// `host` is a RecordingHost for a dry run.
VmResult<void> up(const VmSettings& settings, const UpArgs& args, Host& host);
// `discovery` asks libvirt for the domains to stop under --all: a dry run by
// the DRY_RUN setting asks nothing, one by --dry-run alone still asks.
VmResult<void> down(const VmSettings& settings, const DownArgs& args, Host& host, Host& discovery);
// A RecordingHost asks neither sudo nor libvirt: every state is "unknown".
VmResult<void> list(const VmSettings& settings, const ListArgs& args, Host& host);

}  // namespace vm
