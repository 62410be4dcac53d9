// The command line of `quarro vm`: up, down and list. Parsing either yields
// the chosen subcommand or the text and status to end with (help, version,
// usage errors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/result.hpp"

namespace vm {

inline constexpr char k_display_name[] = "quarro vm";
inline constexpr char k_version[] = "0.2.0";
inline constexpr char k_description[] = "Disposable libvirt guests the OpenCode agent can ssh into";

struct UpArgs {
    std::optional<std::string> id;
    std::optional<std::uint16_t> port;
    std::string mem = "4G";
    std::string cpus = "4";
    std::string disk = "40G";
    std::uint64_t timeout = 300;  // seconds
    bool dry_run = false;
};

struct DownArgs {
    std::optional<std::string> id;
    bool all = false;
    bool keep = false;
    bool force = false;
    bool dry_run = false;
};

struct ListArgs {
    bool json = false;
};

using Commands = std::variant<UpArgs, DownArgs, ListArgs>;

struct Cli {
    Commands command;
};

// How the process ends without running a subcommand: the parser's text and
// exit status (0 for help and version, 2 for usage errors and a missing
// subcommand).
struct ParserExit {
    int status = 0;
    std::string out_text;
    std::string err_text;
};

// Parses argv (argv[0] included). The environment fallbacks VM_MEM, VM_VCPUS,
// VM_DISK and VM_BOOT_TIMEOUT are read here; DRY_RUN is not.
support::Result<Cli, ParserExit> parse_command_line(int argc, const char* const* argv);

}  // namespace vm
