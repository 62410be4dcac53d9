/*
 * Parses user-given numbers and sizes and converts text for display. parse_u64 accepts digits with
 * an optional leading '+' and refuses overflow; parse_u16 narrows that result. parse_size_mib
 * reads a G, M or K suffix, or none for MiB. display decodes bytes as UTF-8 lossily, and
 * ascii_lower lowercases only A to Z.
 */
#include "vm/values.hpp"

#include <fmt/format.h>

#include <limits>

#include "support/utf8.hpp"

namespace vm {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value*10+digit fits exactly when value <= (max-digit)/10. With value
        // 1844674407370955161, digit 5 gives exactly the maximum, while digit 6 is refused.
        if (value > (k_max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    const auto value = parse_u64(text);
    // For example "65536" parses as a u64 but is refused here.
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Examples: "512M" gives 512, "4G" gives 4096, "2048k" gives 2, "1000K" rounds down to 0, and "4T"
// fails because 'T' is not a digit.
VmResult<std::uint64_t> parse_size_mib(std::string_view text) {
    const auto bad = [&] {
        return fail_with(fmt::format("bad size '{}' (use 512M, 4G, ...)", display(text)));
    };
    const std::string decoded = display(text);
    std::string_view number = support::trim(decoded);
    if (number.empty()) return bad();
    // MiB per unit, or 0 for KiB, which divides instead.
    std::uint64_t multiplier = 1;
    switch (number.back()) {
        case 'G':
        case 'g':
            multiplier = 1024;
            number.remove_suffix(1);
            break;
        case 'M':
        case 'm':
            number.remove_suffix(1);
            break;
        case 'K':
        case 'k':
            multiplier = 0;
            number.remove_suffix(1);
            break;
        default:
            break;  // a bare number of MiB; anything else fails below
    }
    const auto value = parse_u64(number);
    if (!value) return bad();
    if (multiplier == 0) return *value / 1024;
    // Guards the multiplication for G sizes, for example a number near the 64-bit maximum.
    if (*value > std::numeric_limits<std::uint64_t>::max() / multiplier) return bad();
    return *value * multiplier;
}

std::string display(std::string_view raw) {
    return support::decode_utf8_lossy(raw);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace vm
