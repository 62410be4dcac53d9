// Finding the export a human means when they name one for unmounting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/exports.hpp"

namespace cli {

// The nearest mount point at or above `path` that lies strictly below the
// (canonical) coding root.
std::optional<std::string> find_export_containing(std::string_view coding_root,
                                                  std::string_view path);

// A mount point below the coding root that shows `host_directory`, first in
// table order.
std::optional<std::string> find_export_of_source(std::string_view coding_root,
                                                 std::string_view host_directory);

// The exports of the human running quarro (the real uid) that the agent moved
// out of the coding root (policy::list_moved_exports on the table's raw
// bytes: their mount points are paths to act on); none when the table cannot
// be read or the agent account cannot be looked up.
std::vector<policy::LiveExport> find_moved_exports(std::string_view coding_root);

// The same on a table already read (`raw_entries`: read_mount_table_bytes's
// form).
std::vector<policy::LiveExport> find_moved_exports(
    std::string_view coding_root, const std::vector<policy::MountEntry>& raw_entries);

// The mount point of a moved export that `operand` means: its final name
// (a plain name), a path at or below it on the agent side, or its host
// directory. `canonical` is the operand resolved, when that worked.
std::optional<std::string> find_moved_export(std::string_view coding_root,
                                             const std::string& operand,
                                             const std::optional<std::string>& canonical);

// True when the operand, read as a path, is one plain name ("app" or "app/",
// not ".", "..", "./app" or "a/b").
bool is_plain_name(std::string_view operand);

// What an operand of `quarro unmount` names: a plain name that is a mount
// point under the coding root, or a path (relative to the current directory)
// inside an export on the agent side, or an exported host directory under its
// usual name or any other. Absent when nothing matches.
std::optional<std::string> find_unmount_target(std::string_view coding_root,
                                               const std::string& operand);

// Steps shared with the operand-less form: the export containing the
// canonical path `host_directory`, or the one showing it.
std::optional<std::string> find_export_for_directory(std::string_view coding_root,
                                                     std::string_view host_directory);

}  // namespace cli
