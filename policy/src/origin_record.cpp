/*
 * Reads the origin remote recorded for an export, checks that the record still belongs to the same
 * host source, and compares it with the origin URL the repository has configured.
 * read_origin_record opens a JSON file named after the export inside the directory given by
 * `origins_dir_fd` without following a link. It parses the file with parse_origin_record and
 * compares canonical source paths before returning the remote. compare_configured_origin then
 * takes newline-separated config output and accepts it only when it holds exactly one non-empty
 * line equal to that remote.
 */
#include "policy/origin_record.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "policy/canonical_path.hpp"
#include "support/file.hpp"
#include "support/json.hpp"
#include "support/path.hpp"
#include "support/unique_fd.hpp"

namespace policy {
namespace {

// One message covers an unopenable, unreadable or unparsable record and a name holding a NUL byte.
constexpr char k_corrupt[] = "recorded origin is corrupt; re-run `quarro`";

}  // namespace

// Returns nothing unless the text is a JSON object whose "source" and "remote" members are both
// strings. Other members are ignored, and an empty remote still parses; read_origin_record refuses
// it later.
std::optional<OriginRecord> parse_origin_record(std::string_view text) {
    const auto parsed = support::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const support::Json& document = *parsed;
    const auto source = document.find("source");
    const auto remote = document.find("remote");
    if (source == document.end() || !source->is_string()) return std::nullopt;
    if (remote == document.end() || !remote->is_string()) return std::nullopt;
    return OriginRecord{source->get_ref<const std::string&>(),
                        remote->get_ref<const std::string&>()};
}

Checked<std::string> read_origin_record(int origins_dir_fd, std::string_view export_name,
                                        const std::string& host_source) {
    // The name must be a single path component so that openat stays inside `origins_dir_fd`; "."
    // and ".." would name that directory itself or its parent.
    if (export_name.empty() || export_name.find('/') != std::string_view::npos ||
        export_name == "." || export_name == "..")
        return refuse("invalid export name; re-run `quarro`");
    // openat would see a NUL byte as the end of the name.
    if (export_name.find('\0') != std::string_view::npos) return refuse(k_corrupt);

    const std::string name(export_name);
    // With O_NOFOLLOW, a symlink at the name fails to open instead of redirecting the read, and
    // that failure gets the corrupt refusal below.
    support::UniqueFd file(
        ::openat(origins_dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        // errno is read straight after the failed openat; only a missing file gets its own
        // message.
        if (errno == ENOENT)
            return refuse("no recorded origin for this export; re-run `quarro` from the project");
        return refuse(k_corrupt);
    }
    auto bytes = support::read_all(file.get());
    if (!bytes.ok()) return refuse(k_corrupt);
    auto record = parse_origin_record(*bytes);
    if (!record) return refuse(k_corrupt);

    // Both sides are canonicalized, so a record written with another spelling of the same
    // directory still matches.
    if (!support::paths_equal(canonicalize_or_normalize(record->source),
                              canonicalize_or_normalize(host_source)))
        return refuse("the export changed since the remote was recorded; re-run `quarro`");
    if (record->remote.empty()) return refuse("the export has no origin remote");
    return std::move(record->remote);
}

Checked<void> compare_configured_origin(std::string_view config_output,
                                        std::string_view recorded_remote) {
    // `only` holds the last non-empty line and `several` marks a second one. For example,
    // "a\n\nb\n" ends with only="b" and several=true and is refused, while "url\n" gives
    // only="url" with several=false.
    std::optional<std::string_view> only;
    bool several = false;
    while (!config_output.empty()) {
        const std::size_t newline = config_output.find('\n');
        const std::string_view piece = config_output.substr(0, newline);
        if (!piece.empty()) {
            if (only) several = true;
            only = piece;
        }
        // A last line without a newline has just been taken, so the loop stops here.
        if (newline == std::string_view::npos) break;
        config_output.remove_prefix(newline + 1);
    }
    if (!only) return refuse("the repository has no origin remote");
    if (several) return refuse("the repository has more than one origin URL");
    // The comparison is byte-exact with no trimming, so a line that keeps a trailing "\r" differs.
    if (*only != recorded_remote)
        return refuse(
            "remote.origin.url differs from the origin recorded for this export; the bridge "
            "pushes only to the recorded origin (the human accepts a new one with `quarro "
            "--bridge --accept-origin`)");
    return {};
}

}  // namespace policy
