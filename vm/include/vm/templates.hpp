// The fixed texts a guest is made from (the libvirt domain and the two
// cloud-init NoCloud files) and the placeholder substitution that fills them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm {

// The domain definition fed to `virsh define` (2847 bytes).
extern const std::string_view k_domain_template;
// cloud-init user-data: the agent account, its key, packages (871 bytes).
extern const std::string_view k_user_data_template;
// cloud-init meta-data: instance id and host name (63 bytes).
extern const std::string_view k_meta_data_template;

// A well-formed but fake ed25519 public key line (no private half exists), so
// that a dry run renders complete files.
inline constexpr char k_dry_run_pubkey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f dry-run@vm";

using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// For each (name, value) in order, every "@name@" in the text so far becomes
// value. Values go in verbatim: no XML or YAML escaping. Placeholders not
// named stay as they are.
std::string render_template(std::string_view text, const TemplateValues& values);

}  // namespace vm
