// Branch names the bridge pushes, and the repository's default branch.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "policy/refusal.hpp"

namespace policy {

// The longest branch name, in characters.
inline constexpr std::size_t k_max_branch_characters = 200;

// Whether git itself accepted the name (git check-ref-format --branch).
enum class GitRefFormat { accepted, rejected };

// Whether a remote-tracking branch exists.
enum class Presence { absent, present };

// 1 to 200 bytes of [A-Za-z0-9._/-], not starting with "-" or "/", not ending
// in "/", without "..". Git's own further rules are checked by git.
bool is_valid_branch_name(std::string_view name);

// Length, characters, git's verdict, not the default branch, one of the
// names::k_branch_prefixes; refused with the first rule broken.
Checked<void> check_branch(std::string_view branch, std::string_view default_branch,
                           GitRefFormat git_verdict);

// The default branch: what origin/HEAD points at (`symbolic_ref_output`, the
// output of git symbolic-ref --quiet --short refs/remotes/origin/HEAD when it
// succeeded) when that is a valid name, else "main" unless only origin/master
// exists.
std::string choose_default_branch(std::optional<std::string_view> symbolic_ref_output,
                                  Presence origin_main, Presence origin_master);

}  // namespace policy
