// Decimal numbers as `quarro` reads them from id, /etc/passwd and /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cli {

// An unsigned 32-bit decimal: an optional single "+", then one or more ASCII
// digits, no overflow. Nothing else, not even white space.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace cli
