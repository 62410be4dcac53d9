#include <optional>

#include "vm/commands.hpp"
#include "vm/state_lock.hpp"

namespace vm {

VmResult<void> down(VmSettings settings, const DownArgs& args, Host& /*host*/) {
    TRY(refuse_root(settings));
    std::optional<StateLock> lock;
    if (!settings.dry_run && !args.dry_run) {
        TRY_ASSIGN(StateLock held, acquire_state_lock(settings));
        lock.emplace(std::move(held));
    }
    return fail_with("quarro vm down is not implemented yet");
}

}  // namespace vm
