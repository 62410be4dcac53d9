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

VmResult<void> up(VmSettings settings, const UpArgs& args, Host& host);
VmResult<void> down(VmSettings settings, const DownArgs& args, Host& host);
VmResult<void> list(const VmSettings& settings, const ListArgs& args, Host& host);

}  // namespace vm
