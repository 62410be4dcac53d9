/*
 * Keeps the id of the most recent run in state_dir/last-id as a single line. Reading treats any
 * problem as "no id", and writing with no id deletes the file.
 */
#include "vm/last_id.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"
#include "vm/files.hpp"
#include "vm/run_id.hpp"
#include "vm/values.hpp"

namespace vm {

std::string last_id_path(const VmSettings& settings) {
    return join_path(settings.state_dir, "last-id");
}

// A missing or unreadable file, non-UTF-8 text or an invalid id all give nullopt. Surrounding
// whitespace, such as the trailing newline the writer adds, is trimmed before validation.
std::optional<std::string> read_last_id(const VmSettings& settings) {
    const auto text = support::read_file(last_id_path(settings));
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    const std::string_view id = support::trim(*text);
    if (!validate_run_id(id)) return std::nullopt;
    return std::string(id);
}

VmResult<void> write_last_id(const VmSettings& settings, const std::optional<std::string>& id) {
    const std::string path = last_id_path(settings);
    if (!id) {
        if (auto removed = remove_file_if_present(path); !removed)
            return fail_with(
                fmt::format("remove {}: {}", display(path), removed.error().message()));
        return {};
    }
    // The state directory is created first so that open can create the file. O_TRUNC drops any
    // longer id written before, and the 0666 mode is narrowed by the process umask.
    if (auto made = create_directories(settings.state_dir, 0755); !made)
        return fail_with(fmt::format("create {}", display(settings.state_dir)), made.error());
    support::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return fail_with(fmt::format("write {}", display(path)), support::last_os_error());
    if (auto written = support::write_all(fd.get(), *id + "\n"); !written)
        return fail_with(fmt::format("write {}", display(path)), written.error());
    return {};
}

}  // namespace vm
