// Files, links and real git repositories for the repository-check tests.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace policy_rules_test {

// Runs git with `args` in `dir` (git -C dir ...), isolated from the machine's
// and the user's configuration (the global file is `global_config`, /dev/null
// when empty), any repository owner accepted. The standard output, or an
// error holding the command and its standard error.
support::Result<std::string> run_git(const std::string& dir, const std::vector<std::string>& args,
                                     const std::string& global_config = {});

// The output of run_git without its final line feed.
support::Result<std::string> git_line(const std::string& dir, const std::vector<std::string>& args);

// git init with branch main, one commit of README, and an origin remote.
support::Result<void> init_repository(const std::string& dir);

support::Result<void> write_file(const std::string& path, const std::string& content);
support::Result<void> make_directories(const std::string& path);
support::Result<void> make_symlink(const std::string& target, const std::string& link);
support::Result<void> remove_path(const std::string& path);

// The canonical form of an existing path (the test fails on error elsewhere).
std::string canonical(const std::string& path);

}  // namespace policy_rules_test
