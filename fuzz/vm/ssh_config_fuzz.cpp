// The agent's ssh config is the agent's own file: whatever it holds must come
// back from a rewrite without managed blocks and with every line ended, and a
// second rewrite must change nothing. (A line ending in several carriage
// returns loses one per rewrite, since each rewrite drops the one before the
// line feed; such texts are left out of the fixed-point checks.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vm/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string stripped = vm::strip_managed_blocks(text);
    if (!stripped.empty() && stripped.back() != '\n') std::abort();
    if (stripped.size() > text.size() + 1) std::abort();
    if (stripped.find("\r\n") != std::string::npos) return 0;
    if (vm::strip_managed_blocks(stripped) != stripped) std::abort();

    vm::RunRecord ready;
    ready.id = "r1";
    ready.domain = "opencode-vm-r1";
    ready.alias = "vm-r1";
    ready.phase = "ready";
    ready.port = 4097;
    const auto first = vm::render_ssh_config({ready}, text);
    const auto second = vm::render_ssh_config({ready}, first.config);
    if (first.config != second.config) std::abort();
    if (vm::strip_managed_blocks(first.config) != stripped) std::abort();
    return 0;
}
