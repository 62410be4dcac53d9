/*
 * Keeps, for each export, a one-line JSON record of its host directory and git origin URL. Records
 * live in the origins folder of the bridge directory and are named after the export's last path
 * component. write_origin_record checks both paths, makes origins with mode 0700 and asks git for
 * the remote. It then either writes the record through a temporary file renamed into place or,
 * when there is no remote, deletes any old record.
 */
#include "cli/origin_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cli/path_bytes.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

constexpr std::string_view k_origins = "origins";

// True when something exists at `path` and it is a symbolic link; a failed
// lookup counts as no link.
bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// mkdir -p with the default mode (the umask applies).
bool create_directories(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Recursion stops at an empty parent or at one equal to the path, and a non-directory at any
    // level makes the whole call fail.
    if (auto parent = parent_path(path); parent && !parent->empty() && *parent != path)
        if (!create_directories(*parent)) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The origin URL configured in the host directory; absent when git cannot be
// started or prints nothing.
std::optional<std::string> configured_remote(std::string_view host_directory) {
    support::ProcessSpec spec;
    spec.program = "git";
    spec.argv = {"git", "-C", std::string(host_directory), "config", "--get", "remote.origin.url"};
    spec.stdin_mode = support::StreamMode::null;
    spec.stdout_mode = support::StreamMode::capture;
    spec.stderr_mode = support::StreamMode::null;
    const auto ran = support::run_process(spec);
    // Git's exit status is not inspected; only non-empty output counts as a remote.
    if (!ran) return std::nullopt;
    std::string remote = remote_from_git_output(ran->stdout_bytes);
    if (remote.empty()) return std::nullopt;
    return remote;
}

bool write_atomically(const std::string& tmp, const std::string& record, std::string_view line) {
    // O_NOFOLLOW makes the open fail if the temporary name is a link, and O_TRUNC discards
    // whatever an earlier attempt left there.
    support::UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    if (!support::write_all(fd.get(), line)) return false;
    // The data is fsynced and the descriptor closed, each step checked, before the rename points
    // the record name at the new contents; release hands the descriptor to close so it is not
    // closed twice.
    if (::fsync(fd.get()) != 0) return false;
    if (::close(fd.release()) != 0) return false;
    return ::rename(tmp.c_str(), record.c_str()) == 0;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

std::string origin_record_line(std::string_view host_directory, std::string_view remote) {
    return "{\"source\":" + json_string(host_directory) + ",\"remote\":" + json_string(remote) +
           "}\n";
}

// Invalid bytes go through the lossy decoder before trailing newlines are stripped, so "abc\n\n"
// yields "abc".
std::string remote_from_git_output(std::string_view output) {
    std::string text = support::decode_utf8_lossy(output);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool write_origin_record(std::string_view bridge_directory, std::string_view agent_side_path,
                         std::string_view host_directory) {
    const std::string bridge(bridge_directory);
    const std::string origins = join_path(bridge_directory, k_origins);
    if (is_symlink(bridge) || is_symlink(origins)) return false;
    const auto export_name = last_component(agent_side_path);
    if (!export_name) return false;
    if (!support::is_valid_utf8(host_directory)) return false;
    if (!create_directories(origins)) return false;
    // The mode is set on every call, so an existing origins folder is narrowed to 0700 too.
    if (::chmod(origins.c_str(), 0700) != 0) return false;

    const std::string record = join_path(origins, *export_name);
    const auto remote = configured_remote(host_directory);
    // No remote means no record, and removing a record that is already absent still counts as
    // success.
    if (!remote) return ::unlink(record.c_str()) == 0 || errno == ENOENT;

    const std::string tmp = record + ".tmp";
    if (write_atomically(tmp, record, origin_record_line(host_directory, *remote))) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace cli
