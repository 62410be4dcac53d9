// Runs as the root-owned area shows them: run directories and their meta
// files, read as the invoking user. Used to find runs that have no record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/record.hpp"
#include "vm/settings.hpp"

namespace vm {

// Ids of the real directories (not symbolic links) in runs_dir whose names
// are valid run ids, in byte order; empty when runs_dir cannot be listed.
std::vector<std::string> list_run_dirs(const VmSettings& settings);

// What the meta file of a run holds, in its fixed order.
struct MetaEnv {
    std::string id;
    std::string domain;
    std::string alias;
    std::uint16_t ssh_port = 0;
    std::string mem;      // as typed on the command line
    std::string created;  // local RFC 3339 time
};

// The meta file's text: id=, domain=, alias=, ssh_port=, mem=, created=, one
// line each.
std::string meta_env_text(const MetaEnv& meta);

// The value of the first line whose text before its first "=" is exactly
// `key`: the rest of the line, trimmed. Lines end at "\n", a carriage return
// before it is dropped. `text` must be valid UTF-8.
std::optional<std::string> meta_env_value(std::string_view text, std::string_view key);

// The text of the run's meta file; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_meta_env(const VmSettings& settings, std::string_view id);

// The port a meta file names (ssh_port, 16-bit decimal, optional "+"), or
// the settings' ssh_port when it is missing or unparsable.
std::uint16_t meta_env_port(const VmSettings& settings, std::string_view text);

// A record rebuilt from the run's meta file, in phase "untracked", started 0,
// not strict; none when the file cannot be read or the port comes out 0.
std::optional<RunRecord> record_from_meta_env(const VmSettings& settings, std::string_view id);

}  // namespace vm
