// External commands as values: a program, its arguments and environment
// settings for the child. Builders only build; runners (runner.hpp) run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm/settings.hpp"

namespace vm {

struct Command {
    std::string program;  // found through PATH; raw bytes
    std::vector<std::string> args;
    // Variables set (added or replaced) for the child; not shown when rendered.
    std::vector<std::pair<std::string, std::string>> environment;

    bool operator==(const Command&) const = default;
};

// program args
Command plain(std::string program, std::vector<std::string> args);

// sudo program args when use_sudo, else program args.
Command privileged(const VmSettings& settings, std::string program, std::vector<std::string> args);

// sudo -u user program args when use_sudo, else program args.
Command as_user(const VmSettings& settings, std::string user, std::string program,
                std::vector<std::string> args);

// [sudo] virsh -c <libvirt_uri> args, with LC_ALL=C for the child so virsh
// answers in the C locale.
Command virsh_command(const VmSettings& settings, std::vector<std::string> args);

// A text as a POSIX shell would need it: bare when it is non-empty and made
// only of ASCII letters, digits and "@%_+=:,.-/", otherwise single-quoted with
// each inner quote written '\''. The text must be valid UTF-8.
std::string shell_quote(std::string_view text);

// The program and its arguments, each decoded lossily and quoted, joined by
// single spaces.
std::string render_command(const Command& command);

}  // namespace vm
