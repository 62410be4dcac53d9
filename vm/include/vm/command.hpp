// External commands as values: a program, its arguments and environment
// settings for the child. Builders only build; runners (runner.hpp) run.
#pragma once

#include <chrono>
#include <optional>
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
    // Run without the human's terminal: in a session of its own, standard
    // input from the null device (or `input`), both outputs through pipes
    // that quarro-vm reads, keeps a bounded part of and shows escaped. Every
    // command that runs as the agent, or talks to a guest, is detached.
    bool detached = false;
    // A detached command's standard input, handed over in an anonymous memory
    // file (so the child may also open it as /dev/stdin); not shown.
    std::optional<std::string> input;
    // A detached command still running after this long is killed.
    std::chrono::seconds time_limit{120};

    bool operator==(const Command&) const = default;
};

// program args
Command plain(std::string program, std::vector<std::string> args);

// sudo program args when use_sudo, else program args.
Command privileged(const VmSettings& settings, std::string program, std::vector<std::string> args);

// sudo -u user program args when use_sudo, else program args. The streams are
// inherited: for an account that may wait on the human's terminal (sudo's
// prompt), never for the agent's (as_agent).
Command as_user(const VmSettings& settings, std::string user, std::string program,
                std::vector<std::string> args);

// sudo -n -u user program args when use_sudo (never asking: there is no
// terminal to ask on), else program args; detached.
Command detached_as_user(const VmSettings& settings, std::string user, std::string program,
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
