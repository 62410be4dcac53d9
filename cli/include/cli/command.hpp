// Reading the argument vector into the one command `quarro` carries out.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/bridge_dir_request.hpp"
#include "cli/mount_export_request.hpp"
#include "cli/origin_record.hpp"
#include "cli/stop.hpp"
#include "cli/unmount_export_request.hpp"
#include "support/result.hpp"

namespace cli {

// Whether the default command starts the capability bridge.
enum class BridgeMode { off, on };

struct DefaultCommand {
    BridgeMode bridge = BridgeMode::off;
    OriginAcceptance origin = OriginAcceptance::keep;  // --accept-origin
};
struct ListCommand {};
struct UnmountCommand {
    std::optional<std::string> project;  // raw bytes, as typed
};
struct BusyHoldersCommand {
    std::string target;  // raw bytes, as typed
};
struct MountExportCommand {
    MountExportRequest request;
};
struct BridgeDirCommand {
    BridgeDirRequest request;
};
struct UnmountExportCommand {
    UnmountExportRequest request;
};
struct VmCommand {
    std::vector<std::string> args;
};
struct OpencodeCommand {
    std::vector<std::string> args;
};
// How `quarro doctor` reports.
enum class DoctorFormat { text, json };

struct DoctorCommand {
    DoctorFormat format = DoctorFormat::text;
};
struct HelpCommand {};
struct VersionCommand {};

using ParsedCommand =
    std::variant<DefaultCommand, ListCommand, UnmountCommand, BusyHoldersCommand,
                 MountExportCommand, BridgeDirCommand, UnmountExportCommand, VmCommand,
                 OpencodeCommand, DoctorCommand, HelpCommand, VersionCommand>;

// The command for the arguments (program name excluded), or the usage error
// to report (status 2). Arguments are raw byte strings; one that is not valid
// UTF-8 never matches a keyword.
support::Result<ParsedCommand, Stop> parse_command(const std::vector<std::string>& args);

}  // namespace cli
