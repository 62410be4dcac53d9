#include "policy/pull_request_url.hpp"

#include "policy/github.hpp"

namespace policy {
namespace {

constexpr std::string_view k_scheme = "https://";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' ||
           c == '_' || c == '-';
}

// Consumes the literal `part` at `at`.
bool take_literal(std::string_view text, std::size_t& at, std::string_view part) {
    if (text.substr(at, part.size()) != part) return false;
    at += part.size();
    return true;
}

// Consumes the longest non-empty run of bytes that satisfy `accepts`.
template <class Predicate>
bool take_run(std::string_view text, std::size_t& at, Predicate accepts) {
    const std::size_t start = at;
    while (at < text.size() && accepts(text[at]))
        ++at;
    return at > start;
}

// "https://HOST/", the start every candidate is searched by.
bool starts_with_service(std::string_view text) {
    std::size_t at = 0;
    return take_literal(text, at, k_scheme) && take_literal(text, at, GITHUB_HOST) &&
           take_literal(text, at, "/");
}

}  // namespace

// Anything may follow the digits and is excluded from the length, so ".../pull/7/files" matches up
// to "7".
std::optional<std::size_t> match_pull_request_url(std::string_view text) {
    std::size_t at = 0;
    if (!take_literal(text, at, k_scheme) || !take_literal(text, at, GITHUB_HOST) ||
        !take_literal(text, at, "/") || !take_run(text, at, is_name_byte) ||
        !take_literal(text, at, "/") || !take_run(text, at, is_name_byte) ||
        !take_literal(text, at, "/pull/") || !take_run(text, at, is_digit))
        return std::nullopt;
    return at;
}

bool is_pull_request_url(std::string_view text) {
    const auto length = match_pull_request_url(text);
    return length && *length == text.size();
}

std::optional<std::string> find_pull_request_url(std::string_view text) {
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A CR is dropped only when a newline follows; a final unterminated line keeps its '\r',
        // which the digit run never consumes.
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        for (std::size_t at = line.find(k_scheme); at != std::string_view::npos;
             at = line.find(k_scheme, at + 1)) {
            const std::string_view from = line.substr(at);
            if (!starts_with_service(from)) continue;
            if (const auto length = match_pull_request_url(from))
                return std::string(from.substr(0, *length));
        }
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

}  // namespace policy
