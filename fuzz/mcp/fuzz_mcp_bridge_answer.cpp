// A bridge's answer line: any bytes give a verdict, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/bridge_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)mcp::interpret_bridge_answer(line);
    return 0;
}
