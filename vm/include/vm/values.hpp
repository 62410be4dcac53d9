// Small value parsers and path helpers shared by the whole program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/path.hpp"
#include "vm/error.hpp"

namespace vm {

// An unsigned decimal: ASCII digits, optionally after a single "+". A lone
// sign, a "-", any other character or a value beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// As parse_u64, limited to 0..65535.
std::optional<std::uint16_t> parse_u16(std::string_view text);

// A memory size in MiB: "4G" (×1024), "512M", "1048576K" (÷1024, rounded down)
// or a bare number of MiB; unit letters in either case, surrounding white
// space ignored. A result beyond 64 bits is rejected like any other bad size.
// Error: "bad size '<text as typed>' (use 512M, 4G, ...)".
VmResult<std::uint64_t> parse_size_mib(std::string_view text);

// Paths are joined as everywhere else (support/path.hpp).
using support::join_path;

// How a raw path (or any OS string) is shown: invalid UTF-8 becomes U+FFFD.
std::string display(std::string_view raw);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace vm
