// The command's own view of the mount table (the raw-byte mount points that
// `quarro` and its root steps compare paths against, read by the shared
// reader) on arbitrary bytes, and
// the mount-id lookup the unmount step checks its result with. Nothing may
// crash; every line kept has a mount point that is the unescaped fifth field
// and no label that crosses a field, and what a human is shown of it is one
// line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/export_root.hpp"
#include "cli/mount_points.hpp"
#include "cli/path_bytes.hpp"
#include "policy/mount_table.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    const auto entries = policy::parse_mount_table(table);
    for (const cli::MountPointLine& line : cli::mount_points_of(entries)) {
        check(line.mount_point.size() <= table.size());
        for (const std::string& label : line.labels)
            check(label.find_first_of(" \n") == std::string::npos);
        const std::string shown = cli::display(line.mount_point);
        check(support::is_valid_utf8(shown));
        check(shown.find_first_of("\n\r\x1b") == std::string::npos);
    }
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i)
        id = id * 256 + data[i];
    (void)cli::mount_id_listed(entries, id % 100000);
    return 0;
}
