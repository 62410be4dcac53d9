#include "vm/commands.hpp"

namespace vm {

VmResult<void> list(const VmSettings& /*settings*/, const ListArgs& /*args*/, Host& /*host*/) {
    return fail_with("quarro vm list is not implemented yet");
}

}  // namespace vm
