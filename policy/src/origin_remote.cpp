#include "policy/origin_remote.hpp"

#include <array>
#include <optional>

#include "policy/github.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

constexpr char k_not_github_ssh[] = "origin is not a GitHub SSH remote";

// scp_like takes everything after the ':' as the path; ssh_url expects "/" or ":" port "/" before
// it.
enum class Form { scp_like, ssh_url };

struct Prefix {
    std::string_view scheme;  // "" or "ssh://"
    std::string_view user;    // "" or "git@"
    std::string_view host;
    std::string_view end;  // ":" for the scp-like forms, "" for ssh://
    Form form;

    // Returns the combined length of scheme, user, host and end when the text begins with them in
    // that order, else npos; empty parts always match. For ("", "git@", H, ":") against
    // "git@H:o/r" it returns 4 + H.size() + 1.
    std::size_t matched_length(std::string_view text) const {
        std::size_t at = 0;
        for (const std::string_view part : {scheme, user, host, end}) {
            if (text.substr(at, part.size()) != part) return std::string_view::npos;
            at += part.size();
        }
        return at;
    }
};

// In the order they are tried; the first prefix that matches decides, even
// when its rest is then refused.
constexpr std::array<Prefix, 6> k_prefixes{{
    {"", "git@", GITHUB_HOST, ":", Form::scp_like},
    {"", "git@", GITHUB_ALIAS, ":", Form::scp_like},
    {"ssh://", "git@", GITHUB_HOST, "", Form::ssh_url},
    {"ssh://", "git@", GITHUB_ALIAS, "", Form::ssh_url},
    {"ssh://", "", GITHUB_ALIAS, "", Form::ssh_url},
    {"", "", GITHUB_ALIAS, ":", Form::scp_like},
}};

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.' ||
           c == '_' || c == '-';
}

// The path after an ssh:// host: "/" PATH or ":" DIGITS "/" PATH.
std::optional<std::string_view> path_after_host(std::string_view rest) {
    // "/o/r" gives "o/r". ":22/o/r" stops the digit loop at index 3, finds '/' there and gives
    // "o/r". ":/o/r" (no digits), ":22" (nothing after) and ":22x" are refused.
    if (!rest.empty() && rest.front() == '/') return rest.substr(1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    std::size_t i = 1;
    while (i < rest.size() && is_ascii_digit(rest[i]))
        ++i;
    if (i == 1 || i == rest.size() || rest[i] != '/') return std::nullopt;
    return rest.substr(i + 1);
}

bool is_valid_name(std::string_view name) {
    // Names are never empty, "." or "..", and never start with '-'.
    if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
    for (const char c : name)
        if (!is_name_byte(c)) return false;
    return true;
}

}  // namespace

Checked<GitHubRemote> parse_origin_remote(std::string_view url) {
    const std::string_view text = support::trim(url);
    if (text.empty()) return refuse("remote.origin.url is empty");
    // The length bound applies to the trimmed text.
    if (text.size() > k_max_remote_url_bytes) return refuse("remote.origin.url is too long");
    if (text.starts_with("https://") || text.starts_with("http://"))
        return refuse("the capability bridge pushes only over SSH; use an SSH remote for origin");

    std::optional<std::string_view> path;
    bool matched = false;
    for (const Prefix& prefix : k_prefixes) {
        const std::size_t length = prefix.matched_length(text);
        if (length == std::string_view::npos) continue;
        matched = true;
        const std::string_view rest = text.substr(length);
        // An scp-like rest is used as it is, so "git@H:/o/r" yields "/o/r", whose empty owner is
        // refused below.
        path = prefix.form == Form::scp_like ? std::optional(rest) : path_after_host(rest);
        break;
    }
    if (!matched || !path) return refuse(k_not_github_ssh);

    std::string_view p = *path;
    // Exactly one trailing slash, then one ".git", are removed in that order. "o/r.git/" and
    // "o/r/" both become "o/r", while "o/.git" becomes "o/", whose empty repo is refused.
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p.size() >= 4 && p.ends_with(".git")) p.remove_suffix(4);
    const std::size_t slash = p.find('/');
    if (slash == std::string_view::npos) return refuse(k_not_github_ssh);
    const std::string_view owner = p.substr(0, slash);
    const std::string_view repo = p.substr(slash + 1);
    // is_valid_name also rules out a further slash in repo.
    if (!is_valid_name(owner) || !is_valid_name(repo)) return refuse(k_not_github_ssh);
    // The stored URL is the trimmed text, not the raw argument.
    return GitHubRemote{std::string(owner), std::string(repo), std::string(text)};
}

}  // namespace policy
