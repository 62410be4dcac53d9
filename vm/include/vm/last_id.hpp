// state_dir/last-id: the id of the latest ready run, so `down` without an id
// still finds it after the records are gone.
#pragma once

#include <optional>
#include <string>

#include "vm/error.hpp"
#include "vm/settings.hpp"

namespace vm {

std::string last_id_path(const VmSettings& settings);

// The trimmed content when it is a valid run id; none otherwise or when the
// file cannot be read.
std::optional<std::string> read_last_id(const VmSettings& settings);

// Some id: creates state_dir ("create <dir>" with cause) and replaces the file
// with id + newline ("write <path>" with cause). None: removes the file; a
// missing one is success ("remove <path>: <system error>").
VmResult<void> write_last_id(const VmSettings& settings, const std::optional<std::string>& id);

}  // namespace vm
