// Where a host directory is exported: its name under the coding root.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// "-" and the first 8 lowercase hex digits of SHA-256 over the path's bytes.
std::string export_suffix(std::string_view host_directory);

// Whether a mount already shows the host directory at the chosen path.
enum class Mounted { no, yes };

struct ExportPath {
    std::string agent_side_path;
    Mounted mounted = Mounted::no;

    bool operator==(const ExportPath&) const = default;
};

// The file-system questions the choice asks, so that it can be decided
// without a mount table (tests) as well as with the real one.
class ExportProbe {
public:
    virtual ~ExportProbe() = default;
    virtual bool is_mount_point(std::string_view path) const = 0;
    virtual bool is_export_of(std::string_view mount_point,
                              std::string_view host_directory) const = 0;
};

// The probe backed by /proc/self/mountinfo and stat.
const ExportProbe& system_export_probe();

// The agent-side path for the host directory: the plain last component under
// the coding root (reserved names carry the suffix), or, when another
// directory's export holds that name, the name with the suffix appended.
ExportPath choose_export_path(std::string_view coding_root, std::string_view host_directory,
                              const ExportProbe& probe = system_export_probe());

}  // namespace cli
