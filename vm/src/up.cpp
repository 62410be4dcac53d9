#include <fmt/format.h>

#include <optional>

#include "vm/commands.hpp"
#include "vm/run_id.hpp"
#include "vm/state_lock.hpp"
#include "vm/values.hpp"

namespace vm {

VmResult<void> refuse_root(const VmSettings& settings) {
    if (!settings.use_sudo) return fail_with(k_root_refusal);
    return {};
}

VmResult<void> up(VmSettings settings, const UpArgs& args, Host& /*host*/) {
    TRY(refuse_root(settings));
    settings.dry_run = settings.dry_run || args.dry_run;
    std::optional<StateLock> lock;
    if (!settings.dry_run) {
        TRY_ASSIGN(StateLock held, acquire_state_lock(settings));
        lock.emplace(std::move(held));
    }
    const std::string id = args.id ? *args.id : new_run_id();
    if (!validate_run_id(id))
        return fail_with(
            fmt::format("bad --id '{}': use [A-Za-z0-9-], at most 48 chars", display(id)));
    TRY(parse_size_mib(args.mem));
    return fail_with("quarro vm up is not implemented yet");
}

}  // namespace vm
