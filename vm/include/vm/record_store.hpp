// Run records on disk: state_dir/vms/<id>.json, one file per run, replaced
// atomically so that readers without the lock never see half a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/console.hpp"
#include "vm/error.hpp"
#include "vm/record.hpp"
#include "vm/settings.hpp"

namespace vm {

// state_dir/vms
std::string records_dir(const VmSettings& settings);

// The record of `id`; none when it has no file. Errors: "read <path>: <system
// error>", "parse <path>" (caused by the parser's message), "<path> is not a
// valid run record", "<path> records run '<its id>', not '<id>'".
VmResult<std::optional<RunRecord>> load_record(const VmSettings& settings, std::string_view id);

// Writes the record of record.id, replacing any earlier one atomically.
VmResult<void> save_record(const VmSettings& settings, const RunRecord& record);

// Deletes the record of `id`; a missing file is success.
VmResult<void> remove_record(const VmSettings& settings, std::string_view id);

// Every readable, valid record, sorted by `started` (stable on ties; files are
// taken in byte order of their names). Unreadable or invalid files are
// skipped with a warning on `console`; a missing directory holds no records.
// Error: "read <dir>: <system error>" when the directory cannot be listed.
VmResult<std::vector<RunRecord>> load_all_records(const VmSettings& settings, Console& console);

}  // namespace vm
