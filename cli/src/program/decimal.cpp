/*
 * Parses an unsigned 32-bit decimal with at most one leading plus sign and nothing else, so "+007"
 * gives 7 while "", "+", "-1" and "4294967296" give nothing.
 */
#include "cli/decimal.hpp"

namespace cli {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace cli
