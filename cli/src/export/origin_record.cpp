/*
 * Reads a repository's origin URL and pins it per export in a private "origins" directory below
 * the bridge directory. pin_origin_record checks the export name and the path's encoding, opens
 * the caller's own bridge directory, gets the private origins directory, reads the configured
 * origin through repository_origin and any existing record, then decides whether to write, report
 * a difference or leave things as they are. repository_origin only reads the config bytes through
 * file descriptors and hands them to `git config` on standard input, so git never runs inside the
 * project. origin_messages turns the resulting outcome into terminal lines.
 */
#include "cli/origin_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cli/open_without_links.hpp"
#include "cli/path_bytes.hpp"
#include "policy/canonical_path.hpp"
#include "policy/origin_record.hpp"
#include "support/file.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/path.hpp"
#include "support/process.hpp"
#include "support/terminal_text.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// One record file per export name lives in this subdirectory.
constexpr char k_origins[] = "origins";

// Caps every file read here: git config, the .git pointer file, commondir and origin records.
constexpr std::size_t k_max_config = 1024 * 1024;

// The bytes of the regular file `name` below `base` (no link followed), at
// most k_max_config; absent when it cannot be read.
std::optional<std::string> read_small_file(int base, const std::string& name) {
    // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO from blocking the
    // open, and the S_ISREG test then rejects it.
    support::UniqueFd fd(
        ::openat(base, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > k_max_config)
        return std::nullopt;
    auto bytes = support::read_up_to(fd.get(), k_max_config);
    // Checked again after reading, as the file may have grown since fstat.
    if (!bytes || bytes->size() > k_max_config) return std::nullopt;
    return std::move(*bytes);
}

// The configuration file of the repository at `host`: .git/config, or for a
// linked worktree (.git a file "gitdir: <dir>") the one of its common
// directory. Only read as data.
std::optional<std::string> repository_config(std::string_view host) {
    const std::string top(host);
    support::UniqueFd root(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a .git link neither a directory nor a regular file, so it is
    // rejected below.
    if (::fstatat(root.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        // Opened without following a link: .git may have become one since.
        const support::UniqueFd git(
            ::openat(root.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!git) return std::nullopt;
        return read_small_file(git.get(), "config");
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const auto pointer = read_small_file(root.get(), ".git");
    constexpr std::string_view prefix = "gitdir: ";
    if (!pointer || pointer->rfind(prefix, 0) != 0) return std::nullopt;
    // Trailing newlines are stripped; e.g. "gitdir: ../main/.git/worktrees/x\n" gives
    // "../main/.git/worktrees/x", which is relative and so joined to the project directory.
    std::string git_dir = remote_from_git_output(pointer->substr(prefix.size()));
    if (git_dir.empty()) return std::nullopt;
    if (git_dir.front() != '/') git_dir = support::join_path(top, git_dir);
    support::UniqueFd linked(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!linked) return std::nullopt;
    const auto common = read_small_file(linked.get(), "commondir");
    // Without a commondir file the git directory holds its own config.
    if (!common) return read_small_file(linked.get(), "config");
    std::string common_dir = remote_from_git_output(*common);
    if (common_dir.empty()) return std::nullopt;
    // A relative commondir counts from the git directory; "../.." from .git/worktrees/x leads to
    // .git.
    if (common_dir.front() != '/') common_dir = support::join_path(git_dir, common_dir);
    support::UniqueFd shared(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shared) return std::nullopt;
    return read_small_file(shared.get(), "config");
}

// The caller's own directory `name` below `base`, created 0700 when missing
// and made 0700 otherwise, never through a link.
support::Result<support::UniqueFd, std::string> private_directory(int base, const char* name) {
    // EEXIST is accepted so an existing directory is reused; the O_NOFOLLOW open below then fails
    // if the name is a link.
    if (::mkdirat(base, name, 0700) != 0 && errno != EEXIST)
        return support::fail("could not create " + std::string(name) + ": " +
                             support::last_os_error().message());
    support::UniqueFd fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return support::fail("could not open " + std::string(name) + ": " +
                             support::last_os_error().message());
    // Another user's directory is never used, even if it can be opened.
    if (st.st_uid != ::geteuid()) return support::fail(std::string(name) + " is not yours");
    // The 07777 mask includes the special bits, so any mode but exactly 0700, including one
    // widened by umask at creation, is reset.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return support::fail("could not make " + std::string(name) +
                             " private: " + support::last_os_error().message());
    return fd;
}

}  // namespace

// Absent when no config could be read, an empty string when git could not run, otherwise git's
// output with newlines stripped, which is empty when no origin is set.
std::optional<std::string> repository_origin(std::string_view host_directory) {
    const auto config = repository_config(host_directory);
    if (!config) return std::nullopt;
    support::ProcessSpec spec;
    spec.program = "git";
    // `--no-includes` keeps include directives in the project's config from pulling in other
    // files.
    spec.argv = {"git", "config", "--no-includes", "--file", "-", "--get", "remote.origin.url"};
    spec.working_directory = "/";
    // Working from "/" with these variables unset keeps the caller's environment and current
    // directory from choosing another config.
    spec.unset_environment = {"GIT_DIR", "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"};
    spec.stdin_mode = support::StreamMode::capture;
    spec.input = *config;
    spec.stdout_mode = support::StreamMode::capture;
    spec.stderr_mode = support::StreamMode::null;
    const auto ran = support::run_process(spec);
    if (!ran) return std::string();
    return remote_from_git_output(ran->stdout_bytes);
}

// One JSON string; the record's two members keep their fixed order, so the
// line is put together here rather than written from an object.
std::string json_string(std::string_view text) {
    return support::write_json(support::Json(std::string(text)));
}

// E.g. source "/srv/proj" and remote "git@host:o/r.git" give
// {"source":"/srv/proj","remote":"git@host:o/r.git"} followed by a newline.
std::string origin_record_line(std::string_view host_directory, std::string_view remote) {
    return "{\"source\":" + json_string(host_directory) + ",\"remote\":" + json_string(remote) +
           "}\n";
}

// Only trailing newlines go; invalid UTF-8 is replaced rather than rejected.
std::string remote_from_git_output(std::string_view output) {
    std::string text = support::decode_utf8_lossy(output);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

support::Result<PinnedOrigin, std::string> pin_origin_record(std::string_view bridge_directory,
                                                             std::string_view agent_side_path,
                                                             std::string_view host_directory,
                                                             OriginAcceptance acceptance) {
    // The export's last component names the record file, so each export name has at most one
    // record.
    const auto export_name = support::last_component(agent_side_path);
    if (!export_name || export_name->empty()) return support::fail(std::string("no export name"));
    // The record is JSON, whose strings must be valid UTF-8.
    if (!support::is_valid_utf8(host_directory))
        return support::fail(std::string("the project's path is not UTF-8"));
    auto bridge = open_directory_without_links(AT_FDCWD, bridge_directory, DirectoryAccess::read);
    if (!bridge)
        return support::fail("could not open the bridge directory: " + bridge.error().message());
    struct stat st;
    // The bridge directory must belong to the caller before the private directory is made inside
    // it.
    if (::fstat(bridge->get(), &st) != 0 || st.st_uid != ::geteuid())
        return support::fail(std::string("the bridge directory is not yours"));
    TRY_ASSIGN(const support::UniqueFd origins, private_directory(bridge->get(), k_origins));

    PinnedOrigin pinned;
    pinned.export_name = *export_name;
    // An unreadable config is treated like a repository without an origin.
    pinned.configured = repository_origin(host_directory).value_or("");
    std::optional<policy::OriginRecord> existing;
    if (const auto text = read_small_file(origins.get(), *export_name))
        existing = policy::parse_origin_record(*text);
    // A record from another source directory that once held this export name is ignored and will
    // be overwritten; canonical paths make the comparison survive different spellings of one
    // directory.
    const bool same_source =
        existing &&
        support::paths_equal(policy::canonicalize_or_normalize(existing->source),
                             policy::canonicalize_or_normalize(std::string(host_directory)));
    if (same_source) pinned.recorded = existing->remote;

    // Nothing is written without a configured origin. Example: record "A" from this source, origin
    // "B": without accept the outcome is differs; with accept "B" is written and the outcome is
    // recorded; with origin "A" nothing changes.
    const bool write =
        !pinned.configured.empty() && (!same_source || (acceptance == OriginAcceptance::accept &&
                                                        pinned.configured != pinned.recorded));
    if (write) {
        auto written =
            support::replace_file_at(origins.get(), *export_name,
                                     origin_record_line(host_directory, pinned.configured), 0600);
        if (!written)
            return support::fail("could not write the origin record: " +
                                 written.error().os.message());
        pinned.recorded = pinned.configured;
        pinned.outcome = PinnedOrigin::Outcome::recorded;
    } else if (same_source && pinned.configured != pinned.recorded) {
        pinned.outcome = PinnedOrigin::Outcome::differs;
    }
    return pinned;
}

std::vector<std::string> origin_messages(const PinnedOrigin& pinned) {
    // Every path and URL from the repository passes through terminal_text before being printed.
    const std::string name = support::terminal_text(pinned.export_name);
    switch (pinned.outcome) {
        case PinnedOrigin::Outcome::unchanged:
            return {};
        case PinnedOrigin::Outcome::recorded:
            return {"quarro: recorded origin " + support::terminal_text(pinned.recorded) + " for " +
                    name};
        case PinnedOrigin::Outcome::differs:
            break;
    }
    const std::string now =
        pinned.configured.empty() ? "(none)" : support::terminal_text(pinned.configured);
    return {"quarro: the origin of " + name + " differs from the recorded one; open_pr keeps " +
                "pushing only to the recorded origin",
            "quarro:   recorded origin:   " + support::terminal_text(pinned.recorded),
            "quarro:   repository origin: " + now,
            "quarro: if the new origin is right, accept it with `quarro --bridge --accept-origin` "
            "in the project"};
}

}  // namespace cli
