// Random values from the kernel's cryptographically seeded generator.
#pragma once

#include <cstddef>
#include <string>

namespace support {

// `count` bytes from getrandom(2).
std::string random_bytes(std::size_t count);

// `count` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alphanumeric(std::size_t count);

}  // namespace support
