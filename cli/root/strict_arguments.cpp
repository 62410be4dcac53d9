/*
 * Holds the low-level readers shared by both request parsers: a check for plain absolute paths, a
 * reader for canonical decimal ids, and a split at the last slash. Each one returns a bare refusal
 * and leaves the wording of the reason to its caller.
 */
#include "cli/strict_arguments.hpp"

namespace cli {

bool is_plain_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 1;
    // Components are scanned from just after the leading slash. Empty ones, from "//" or a
    // trailing "/", are allowed and only "." and ".." are refused, so "/a//b/" passes and "/a/./b"
    // does not.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::uint32_t> parse_canonical_id(std::string_view text) {
    // At most ten digits keeps the running value well within 64 bits. The limit is then checked on
    // the value, so "4294967295" is refused and "4294967294" is accepted.
    if (text.empty() || text.size() > 10) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value >= 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<ParentAndName> split_final_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string name(path.substr(slash + 1));
    if (name.empty()) return std::nullopt;
    // A slash at index 0 makes the root the parent: "/x" gives "/" and "x".
    std::string parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    return ParentAndName{std::move(parent), std::move(name)};
}

}  // namespace cli
