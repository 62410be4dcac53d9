// Run ids and the names and paths derived from them.
#pragma once

#include <string>
#include <string_view>

#include "vm/settings.hpp"

namespace vm {

inline constexpr std::size_t k_max_run_id_length = 48;

// 1 to 48 bytes of A-Z, a-z, 0-9 and "-", not starting with "-". Such an id is
// safe as a file name, a libvirt name part and an ssh alias.
bool validate_run_id(std::string_view id);

// The local date and time "%Y%m%d-%H%M%S", "-", and two random bytes as four
// lowercase hex digits: 20 characters.
std::string new_run_id();

// Everything named after one run id.
struct RunNames {
    std::string id;
    std::string domain;       // domain_prefix-id
    std::string alias;        // vm-<id with ASCII letters lowered>
    std::string run_dir;      // runs_dir/id
    std::string key_dir;      // state_dir/keys/id
    std::string key;          // key_dir/id_ed25519 (public half: key + ".pub")
    std::string record_file;  // state_dir/vms/id.json
    std::string meta_file;    // run_dir/meta.env
};

std::string domain_name(const VmSettings& settings, std::string_view id);
std::string alias_for(std::string_view id);
RunNames run_names(const VmSettings& settings, std::string_view id);

}  // namespace vm
