/*
 * Builds the process descriptions that hand `quarro vm` and `quarro opencode` over to other
 * programs. The VM program's path comes from an environment variable or a built-in default, and
 * is_executable_file lets the caller test it first. Both command builders turn an empty argument
 * list into a lone --help. The opencode one runs through sudo as the agent user, with the agent's
 * home as its working directory.
 */
#include "cli/delegate.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "cli/usage.hpp"
#include "names/shared_names.hpp"

namespace cli {
namespace {

std::vector<std::string> arguments_or_help(const std::vector<std::string>& args) {
    if (args.empty()) return {"--help"};
    return args;
}

}  // namespace

std::string vm_program_path() {
    const char* value = std::getenv(k_vm_variable);
    return value != nullptr ? std::string(value) : std::string(k_default_vm_program);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

support::ProcessSpec vm_command(const std::string& path, const std::vector<std::string>& args) {
    support::ProcessSpec spec;
    // A bare name with no slash is made relative to the working directory: quarro-vm becomes
    // ./quarro-vm. argv[0] keeps the path exactly as it was given.
    spec.program = path.find('/') == std::string::npos ? "./" + path : path;
    spec.argv = {path};
    for (std::string& arg : arguments_or_help(args))
        spec.argv.push_back(std::move(arg));
    return spec;
}

support::ProcessSpec opencode_command(const std::string& home,
                                      const std::vector<std::string>& args) {
    support::ProcessSpec spec;
    spec.program = "sudo";
    spec.argv = {"sudo", "-u", std::string(names::k_agent_user), "-H", "--", "opencode"};
    for (std::string& arg : arguments_or_help(args))
        spec.argv.push_back(std::move(arg));
    spec.working_directory = home;
    return spec;
}

}  // namespace cli
