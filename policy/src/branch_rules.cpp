/*
 * Checks the branch name the bridge pushes and picks the repository's default branch. check_branch
 * applies its rules in a fixed order and refuses with the first one broken: length in characters,
 * then the byte rules of is_valid_branch_name together with git's verdict, then equality with the
 * default branch, then the prefix list.
 */
#include "policy/branch_rules.hpp"

#include "names/shared_names.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

bool is_branch_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

// Counts code points after lossy UTF-8 decoding, so a name of more than 200 characters is refused
// as too long before its bytes are judged.
std::size_t count_characters(std::string_view text) {
    return support::count_code_points(support::decode_utf8_lossy(text));
}

std::string prefix_list() {
    std::string out;
    for (const std::string_view prefix : names::k_branch_prefixes) {
        if (!out.empty()) out += ", ";
        out += prefix;
    }
    return out;
}

}  // namespace

bool is_valid_branch_name(std::string_view name) {
    // Every accepted byte is ASCII, so bytes and characters coincide here.
    if (name.empty() || name.size() > k_max_branch_characters) return false;
    if (name.front() == '-' || name.front() == '/' || name.back() == '/') return false;
    for (const char c : name)
        if (!is_branch_byte(c)) return false;
    return name.find("..") == std::string_view::npos;
}

Checked<void> check_branch(std::string_view branch, std::string_view default_branch,
                           GitRefFormat git_verdict) {
    if (count_characters(branch) > k_max_branch_characters) return refuse("branch is too long");
    if (!is_valid_branch_name(branch) || git_verdict == GitRefFormat::rejected)
        return refuse("invalid branch name: " + std::string(branch));
    if (branch == default_branch) return refuse("refusing to open a PR from the default branch");
    for (const std::string_view prefix : names::k_branch_prefixes)
        if (branch.starts_with(prefix)) return {};
    return refuse("branch must start with one of: " + prefix_list());
}

std::string choose_default_branch(std::optional<std::string_view> symbolic_ref_output,
                                  Presence origin_main, Presence origin_master) {
    if (symbolic_ref_output) {
        std::string_view name = support::trim(*symbolic_ref_output);
        // For example, "origin/main" becomes "main"; 7 is the length of "origin/".
        if (name.starts_with("origin/")) name.remove_prefix(7);
        if (is_valid_branch_name(name)) return std::string(name);
    }
    // This is reached without a usable origin/HEAD. The result is main unless origin/master exists
    // and origin/main does not.
    if (origin_main == Presence::present || origin_master == Presence::absent) return "main";
    return "master";
}

}  // namespace policy
