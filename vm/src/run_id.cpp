/*
 * Validates, generates and expands run IDs. new_run_id builds a compact local timestamp followed
 * by four hex digits. validate_run_id accepts only ASCII letters, digits and hyphens. run_names
 * derives from one ID every name and path a run uses: the domain, the ssh alias, the run and key
 * directories, the key file, the JSON record and meta.env.
 */
#include "vm/run_id.hpp"

#include <fmt/format.h>

#include "support/random.hpp"
#include "vm/clock.hpp"
#include "vm/values.hpp"

namespace vm {

bool validate_run_id(std::string_view id) {
    // An ID may not start with '-'. With only letters, digits and '-' allowed, no ID can hold '/'
    // or '.', so every path built from it gains exactly one component.
    if (id.empty() || id.size() > k_max_run_id_length || id.front() == '-') return false;
    for (const char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string new_run_id() {
    // Two random bytes give four hex digits after the timestamp; for example, bytes 0x0a and 0xff
    // give the suffix '0aff'. The unsigned char cast makes fmt print each byte as a number rather
    // than a character.
    const std::string bytes = support::random_bytes(2);
    return fmt::format("{}-{:02x}{:02x}", local_compact_now(), static_cast<unsigned char>(bytes[0]),
                       static_cast<unsigned char>(bytes[1]));
}

std::string domain_name(const VmSettings& settings, std::string_view id) {
    return fmt::format("{}-{}", settings.domain_prefix, id);
}

std::string alias_for(std::string_view id) {
    // The alias is lowercased, so 'AbC' and 'abc' map to the same alias 'vm-abc'.
    return "vm-" + ascii_lower(id);
}

RunNames run_names(const VmSettings& settings, std::string_view id) {
    RunNames names;
    names.id = std::string(id);
    names.domain = domain_name(settings, id);
    names.alias = alias_for(id);
    names.run_dir = join_path(settings.runs_dir, id);
    // With state_dir /s and ID x, the key is /s/keys/x/id_ed25519 and the record is /s/vms/x.json.
    names.key_dir = join_path(join_path(settings.state_dir, "keys"), id);
    names.key = join_path(names.key_dir, "id_ed25519");
    names.record_file = join_path(join_path(settings.state_dir, "vms"), std::string(id) + ".json");
    names.meta_file = join_path(names.run_dir, "meta.env");
    return names;
}

}  // namespace vm
