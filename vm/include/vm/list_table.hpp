// How `quarro vm list` shows its entries: an aligned table or JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vm/error.hpp"

namespace vm {

struct ListEntry {
    std::string id;
    std::string alias;
    std::string domain;
    std::string created;  // may be empty
    std::string phase;
    std::string state;
    std::optional<std::uint16_t> port;
    bool tracked = false;
};

// The table (columns ID, ALIAS, SSH, STATE, TRACKED, CREATED, widths counted in
// bytes) and its footer line; "quarro vm: no VM runs\n" without entries.
std::string list_table(const std::vector<ListEntry>& entries);

// A pretty JSON array of one object per entry with sorted members, and a
// newline. Error: "serialize the run list" with the serialiser's message.
VmResult<std::string> list_json(const std::vector<ListEntry>& entries);

}  // namespace vm
