/*
 * Turns the bridge's arguments into BridgeOptions, a help or version request, or a usage error.
 * Help and version are looked for before anything else, so "-h" anywhere wins even over arguments
 * that would be rejected. The remaining arguments are read left to right as "--name value" or
 * "--name=value", and a repeated option overwrites the earlier value. --socket, --allow-uid and
 * --allow-gid must each appear, while --projects-root and --parent-pid keep BridgeOptions'
 * defaults when absent.
 */
#include "bridge/command_line.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "support/utf8.hpp"

namespace bridge {
namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits only (at least one), value at most `limit`; a leading sign handled
// by the callers.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The check comes before the multiplication, so the value never wraps: with limit
        // 4294967295 and value 429496729, digit 5 passes since (4294967295 - 5) / 10 is 429496729,
        // and digit 6 fails since (4294967295 - 6) / 10 is 429496728.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One optional '+' and then digits; "-1", " 5", "+" and "" are all rejected.
std::optional<std::uint32_t> parse_id(std::string_view text) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto value = parse_digits(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::int64_t> parse_pid(std::string_view text) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A minus sign allows one more than the int64 maximum so that -9223372036854775808 parses;
    // negating that value as int64 would overflow, hence the separate case below.
    const auto value = parse_digits(text, negative ? max + 1 : max);
    if (!value) return std::nullopt;
    if (negative) {
        if (*value == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*value);
    }
    return static_cast<std::int64_t>(*value);
}

constexpr std::string_view k_options[] = {"--socket", "--allow-uid", "--allow-gid",
                                          "--projects-root", "--parent-pid"};

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
    if (std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string& a) { return a == "-h" || a == "--help"; }))
        return HelpRequested{};
    if (std::find(arguments.begin(), arguments.end(), "--version") != arguments.end())
        return VersionRequested{};

    BridgeOptions options;
    std::optional<std::string> socket;
    std::optional<std::uint32_t> allow_uid;
    std::optional<std::uint32_t> allow_gid;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string name = argument;
        std::optional<std::string> value;
        const std::size_t equals = argument.find('=');
        // Only an argument starting with "--" is split, at its first '=': "--socket=a=b" gives the
        // value "a=b" and "--socket=" an empty one. Anything else is looked up whole, so a stray
        // value is an unrecognized argument.
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        if (std::find(std::begin(k_options), std::end(k_options), name) == std::end(k_options))
            return UsageError{"unrecognized argument: " + name};
        if (!value) {
            // The next argument is taken as the value whatever it looks like, so "--socket
            // --allow-uid" sets the socket to "--allow-uid".
            if (i + 1 >= arguments.size())
                return UsageError{"argument " + name + ": expected a value"};
            value = arguments[++i];
        }
        if (name == "--socket") {
            socket = *value;
        } else if (name == "--allow-uid" || name == "--allow-gid") {
            const auto id = parse_id(*value);
            if (!id) return UsageError{"argument " + name + ": not a number"};
            (name == "--allow-uid" ? allow_uid : allow_gid) = *id;
        } else if (name == "--projects-root") {
            options.coding_root = *value;
        } else {
            const auto pid = parse_pid(*value);
            if (!pid) return UsageError{"argument --parent-pid: not a number"};
            options.parent_pid = *pid;
        }
    }
    if (!socket) return UsageError{"the following argument is required: --socket"};
    if (!allow_uid) return UsageError{"the following argument is required: --allow-uid"};
    if (!allow_gid) return UsageError{"the following argument is required: --allow-gid"};
    options.socket = *socket;
    options.allow_uid = *allow_uid;
    options.allow_gid = *allow_gid;
    return options;
}

}  // namespace bridge
