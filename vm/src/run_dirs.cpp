/*
 * Finds run directories under runs_dir and reads each run's meta file, a KEY=value text file.
 * list_run_dirs returns the sorted names of real subdirectories whose names are valid run ids.
 * meta_env_text writes the file and meta_env_value reads one key back. record_from_meta_env builds
 * an untracked, non-strict record from the file for a run that has no saved record.
 */
#include "vm/run_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"
#include "vm/run_id.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Opening runs_dir with O_DIRECTORY and reading it through fdopendir lets fstatat look up entries
// relative to that same directory. Any failure to open gives an empty list, not an error.
std::vector<std::string> list_run_dirs(const VmSettings& settings) {
    support::UniqueFd dir_fd(
        ::open(settings.runs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!dir_fd) return {};
    // fdopendir takes the descriptor over.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
    if (!dir) return {};
    // The descriptor is released only after fdopendir succeeds; if fdopendir fails, dir_fd still
    // owns and closes it. The raw fd stays usable for as long as dir is open.
    const int fd = dir_fd.release();
    std::vector<std::string> ids;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!validate_run_id(display(name))) continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW, a symlink to a directory does not count; only a real directory
        // is taken as a run directory.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Writes one unquoted field per line, the layout meta_env_value parses.
std::string meta_env_text(const MetaEnv& meta) {
    return fmt::format("id={}\ndomain={}\nalias={}\nssh_port={}\nmem={}\ncreated={}\n", meta.id,
                       meta.domain, meta.alias, meta.ssh_port, meta.mem, meta.created);
}

// The first line whose key matches exactly wins. A trailing CR is dropped and the value trimmed,
// so "ssh_port= 2222\r" gives "2222". Keys are not trimmed, so " ssh_port=1" does not match, and
// lines without '=' are skipped.
std::optional<std::string> meta_env_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.substr(0, equals) != key) continue;
        return std::string(support::trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> read_meta_env(const VmSettings& settings, std::string_view id) {
    auto text = support::read_file(run_names(settings, id).meta_file);
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// A missing ssh_port, or a value parse_u16 rejects, falls back to the configured ssh_port.
std::uint16_t meta_env_port(const VmSettings& settings, std::string_view text) {
    const auto value = meta_env_value(text, "ssh_port");
    const auto port = value ? parse_u16(*value) : std::nullopt;
    return port.value_or(settings.ssh_port);
}

std::optional<RunRecord> record_from_meta_env(const VmSettings& settings, std::string_view id) {
    const auto text = read_meta_env(settings, id);
    if (!text) return std::nullopt;
    const std::uint16_t port = meta_env_port(settings, *text);
    // Port 0, whether from the file or from the fallback setting, gives no record, just as
    // parse_record rejects port 0.
    if (port == 0) return std::nullopt;
    RunRecord record;
    record.id = std::string(id);
    record.domain = domain_name(settings, id);
    record.alias = alias_for(id);
    // A missing created key leaves the text empty, which the list table shows as "-".
    record.created = meta_env_value(*text, "created").value_or("");
    record.phase = k_phase_untracked;
    record.started = 0;
    record.port = port;
    record.strict = false;
    return record;
}

}  // namespace vm
