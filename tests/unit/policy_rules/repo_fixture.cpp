/*
 * Implements the repository fixture helpers. run_git starts git through support::run_process in a
 * fixed environment and returns its standard output, or an error naming the command. git_line and
 * init_repository are built on run_git. The file helpers wrap POSIX and std::filesystem calls into
 * support::Result, with messages that name the operation and the path.
 */
#include "repo_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/file.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace policy_rules_test {
namespace {

// It reads the last OS error, so it must be called straight after the call that failed, before
// anything else can change it.
support::Failure<support::Error> os_failure(const std::string& what) {
    return support::fail_message(what + ": " + support::last_os_error().message());
}

}  // namespace

support::Result<std::string> run_git(const std::string& dir, const std::vector<std::string>& args,
                                     const std::string& global_config) {
    support::ProcessSpec spec;
    spec.program = "git";
    // -C makes git act on dir whatever the test's working directory is.
    spec.argv = {"git", "-C", dir};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Removing these stops an inherited environment from pointing git at another repository, index
    // or object store.
    spec.unset_environment = {
        "GIT_DIR",        "GIT_WORK_TREE",        "GIT_COMMON_DIR",
        "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
    // The COUNT/KEY_0/VALUE_0 triple injects safe.directory=* so that repositories of any owner
    // are accepted. The fixed identity lets commits succeed with no user configuration.
    spec.set_environment = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", global_config.empty() ? "/dev/null" : global_config},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "*"},
        {"GIT_AUTHOR_NAME", "Test"},
        {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
        {"GIT_COMMITTER_NAME", "Test"},
        {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
    };
    spec.time_limit = std::chrono::seconds(60);
    auto out = support::run_process(spec);
    // This is built only for error messages and is never passed to the process.
    std::string command = "git";
    for (const auto& a : args)
        command += " " + a;
    // A failed run_process means git could not be run; a run that is not a success means git
    // exited non-zero or was signalled, and its standard error is appended.
    if (!out.ok()) return support::fail_message(command + ": " + out.error().os.message());
    if (!out->success())
        return support::fail_message(command + ": " + support::describe_wait_status(out->status) +
                                     ": " + out->stderr_bytes);
    return std::move(out->stdout_bytes);
}

support::Result<std::string> git_line(const std::string& dir,
                                      const std::vector<std::string>& args) {
    TRY_ASSIGN(std::string out, run_git(dir, args));
    // Only one final line feed is removed: "abc\n\n" becomes "abc\n".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

support::Result<void> init_repository(const std::string& dir) {
    TRY(make_directories(dir));
    // -b main fixes the branch name whatever init.defaultBranch would say.
    TRY(run_git(dir, {"init", "-q", "-b", "main"}));
    TRY(write_file(dir + "/README", "hello\n"));
    TRY(run_git(dir, {"add", "README"}));
    TRY(run_git(dir, {"commit", "-q", "-m", "first"}));
    TRY(run_git(dir, {"remote", "add", "origin", "git@github.com:octo/hello.git"}));
    return {};
}

support::Result<void> write_file(const std::string& path, const std::string& content) {
    // O_TRUNC makes a second write to the same path replace the earlier content instead of
    // overlaying it.
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return os_failure("create " + path);
    auto written = support::write_all(fd.get(), content);
    if (!written.ok())
        return support::fail_message("write " + path + ": " + written.error().message());
    return {};
}

support::Result<void> make_directories(const std::string& path) {
    std::error_code error;
    // create_directories reports no error when the path already exists as a directory.
    std::filesystem::create_directories(path, error);
    if (error) return support::fail_message("mkdir " + path + ": " + error.message());
    return {};
}

support::Result<void> make_symlink(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) return os_failure("symlink " + link);
    return {};
}

support::Result<void> remove_path(const std::string& path) {
    std::error_code error;
    // remove_all reports no error for a path that does not exist.
    std::filesystem::remove_all(path, error);
    if (error) return support::fail_message("remove " + path + ": " + error.message());
    return {};
}

// Links are resolved; on any error the input comes back unchanged, so a path that does not exist
// is returned exactly as given.
std::string canonical(const std::string& path) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved.string();
}

}  // namespace policy_rules_test
