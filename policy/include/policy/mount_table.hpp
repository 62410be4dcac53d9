// The kernel's per-process mount table (/proc/<pid>/mountinfo), read leniently:
// lines that cannot be used are skipped, only a failed read is an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace policy {

// One usable line of the mount table. Every field is valid UTF-8 (invalid bytes
// of the file became U+FFFD).
struct MountEntry {
    std::string major_minor;                   // field 3, as is
    std::string root;                          // field 4, unescaped
    std::string mount_point;                   // field 5, unescaped
    std::vector<std::string> options;          // field 6 split at commas, empty pieces kept
    std::vector<std::string> optional_fields;  // fields 7.. up to the separator
    std::string fs_type;                       // first field after " - "
    std::string source;                        // second field after " - ", unescaped
    std::string mount_id = {};                 // field 1, as is

    bool operator==(const MountEntry&) const = default;
};

inline constexpr char k_self_mountinfo[] = "/proc/self/mountinfo";

// Reads and parses the table at `path`; the error is that of opening or reading.
support::Result<std::vector<MountEntry>, support::OsError> read_mount_table(
    const std::string& path);

// The same with every path as the raw bytes the kernel wrote (only its \ooo
// escapes decoded): for looking the paths up, where a byte replaced by U+FFFD
// would name another file. Fields need not be valid UTF-8; never show them
// unescaped.
support::Result<std::vector<MountEntry>, support::OsError> read_mount_table_bytes(
    const std::string& path);

// One read of the table in both of the forms above, for a caller that needs
// both: the kernel writes the whole table for each read, which on a large
// table costs more than parsing it.
struct MountTableForms {
    std::vector<MountEntry> text;   // as read_mount_table gives it
    std::vector<MountEntry> bytes;  // as read_mount_table_bytes, unless the same as text

    // The entries of read_mount_table_bytes.
    const std::vector<MountEntry>& raw() const { return bytes_are_text ? text : bytes; }

    bool bytes_are_text = false;  // the table was ASCII: both forms are `text`
};

support::Result<MountTableForms, support::OsError> read_mount_table_forms(const std::string& path);

// Parses the text of a table (valid UTF-8). Never fails; entries in file order.
// Lines end at line feeds (a carriage return before one goes with it); fields
// are separated by runs of spaces and tabs, the only characters the kernel
// never leaves raw inside a field.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Decodes the kernel's \ooo octal escapes; anything else is copied literally.
std::string unescape_mount_field(std::string_view field);

}  // namespace policy
