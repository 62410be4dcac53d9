#include "cli/export_path.hpp"

#include <openssl/evp.h>

#include <array>

#include "cli/mount_points.hpp"
#include "cli/path_bytes.hpp"
#include "names/shared_names.hpp"
#include "support/path.hpp"

namespace cli {
namespace {

class SystemExportProbe final : public ExportProbe {
public:
    bool is_mount_point(std::string_view path) const override { return cli::is_mount_point(path); }
    bool is_export_of(std::string_view mount_point,
                      std::string_view host_directory) const override {
        return cli::is_export_of(mount_point, host_directory);
    }
};

// The coding root joined with a name; the name "/" (of the host directory "/")
// gives the coding root itself.
std::string candidate_for(std::string_view coding_root, std::string_view name) {
    if (name == "/") return std::string(coding_root);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return support::join_path(coding_root, name);
}

}  // namespace

std::string export_suffix(std::string_view host_directory) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 of a memory buffer cannot fail short of memory exhaustion; the
    // zeroed digest then still gives a well-formed (if unhelpful) suffix.
    ::EVP_Digest(host_directory.data(), host_directory.size(), digest.data(), &length,
                 ::EVP_sha256(), nullptr);
    constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "-";
    for (std::size_t i = 0; i < 4; ++i) {
        out.push_back(k_hex[digest[i] >> 4]);
        out.push_back(k_hex[digest[i] & 0x0f]);
    }
    return out;
}

const ExportProbe& system_export_probe() {
    static const SystemExportProbe probe;
    return probe;
}

ExportPath choose_export_path(std::string_view coding_root, std::string_view host_directory,
                              const ExportProbe& probe) {
    std::string name = support::last_component(host_directory).value_or("/");
    if (name == names::k_bridges_name || name == names::k_worktrees_name)
        name += export_suffix(host_directory);
    std::string candidate = candidate_for(coding_root, name);
    if (probe.is_export_of(candidate, host_directory)) return {std::move(candidate), Mounted::yes};
    if (!probe.is_mount_point(candidate)) return {std::move(candidate), Mounted::no};
    // Another directory's export holds the name.
    name += export_suffix(host_directory);
    candidate = candidate_for(coding_root, name);
    const Mounted mounted =
        probe.is_export_of(candidate, host_directory) ? Mounted::yes : Mounted::no;
    return {std::move(candidate), mounted};
}

}  // namespace cli
