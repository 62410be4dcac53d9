/*
 * Reads and copies a git directory's files as plain data, through descriptors opened with openat2
 * so that no link is followed and, with open_beneath, nothing outside the base is reached.
 * ExportGitDir wraps a directory descriptor checked by adopt. It reads refs, packed-refs and
 * config under size caps, detects alternates, and copies loose objects and complete packs into
 * another objects directory. prepare_push_repository builds a private bare repository under the
 * state directory and hands back its objects descriptor as the target of that copy. Copies and
 * written files go to a temporary name first and are renamed into place, so a reader sees either
 * the old file or the complete new one.
 */
#include "bridge/git_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "support/file.hpp"
#include "support/os_error.hpp"

namespace bridge {
namespace {

using support::UniqueFd;

// Size caps in bytes for a loose ref file, packed-refs and config; read_regular refuses anything
// larger rather than truncating it.
constexpr std::size_t k_max_ref_file = 4096;
constexpr std::size_t k_max_packed_refs = 64 * 1024 * 1024;
constexpr std::size_t k_max_config = 1024 * 1024;

// Only lowercase hex digits count, and an empty string is never hex, so both "" and "ABC" fail.
bool is_hex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool is_object_id(std::string_view text) {
    // 40 digits is a SHA-1 object id, 64 a SHA-256 one.
    return (text.size() == 40 || text.size() == 64) && is_hex(text);
}

// The whole of a regular file opened below `base`, at most `limit` bytes;
// absent when there is no such file.
support::Result<std::optional<std::string>, std::string> read_regular(int base,
                                                                      std::string_view name,
                                                                      std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then refuses; O_NOFOLLOW and
    // the openat2 resolve flags refuse a link at any component.
    auto opened = open_beneath(base, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!opened) {
        const int code = opened.error().code;
        // A missing file, or a path component that is not a directory, means the file is absent
        // rather than an error.
        if (code == ENOENT || code == ENOTDIR) return std::optional<std::string>();
        return support::fail(fmt::format("could not open {}: {}", name, opened.error().message()));
    }
    struct stat st;
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return support::fail(fmt::format("{} is not a regular file", name));
    // The size seen at open time is checked first; the check after reading applies the same cap to
    // the bytes actually read, which can differ from what fstat saw.
    if (static_cast<std::size_t>(st.st_size) > limit)
        return support::fail(fmt::format("{} is too large", name));
    auto bytes = support::read_up_to(opened->get(), limit);
    if (!bytes)
        return support::fail(fmt::format("could not read {}: {}", name, bytes.error().message()));
    if (bytes->size() > limit) return support::fail(fmt::format("{} is too large", name));
    return std::optional<std::string>(std::move(*bytes));
}

// Without a newline the whole text is the line; "abc\ndef" gives "abc".
std::string_view first_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

support::Result<UniqueFd, std::string> open_subdirectory(int base, std::string_view name) {
    // Same openat2 resolution as read_regular, so the subdirectory must lie below base and be
    // reached without links.
    auto opened = open_beneath(base, name, O_RDONLY | O_DIRECTORY);
    if (!opened)
        return support::fail(fmt::format("could not open {}: {}", name, opened.error().message()));
    return std::move(*opened);
}

// The names in the directory `fd` (a duplicate is read, so `fd` keeps its
// position), "." and ".." left out.
support::Result<std::vector<std::string>, std::string> list_directory(int fd) {
    // Reopening "." gives a new open file description, so reading it leaves fd's offset untouched.
    // fdopendir takes ownership of the copy, so it is released only once that succeeded; on
    // failure UniqueFd still closes it.
    UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy)
        return support::fail("could not list a directory: " + support::last_os_error().message());
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr)
        return support::fail("could not list a directory: " + support::last_os_error().message());
    (void)copy.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // Sorted so callers walk entries in a fixed order, whatever order the filesystem returns.
    std::sort(names.begin(), names.end());
    return names;
}

bool exists_at(int fd, const std::string& name) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes any entry count, including a symlink, even a dangling one, without
    // following it.
    return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Copies the regular file `name` of `from` to `to` under the same name: a
// temporary file first, renamed into place once complete. No more than the
// size the file had when it was opened is copied: a file that grows meanwhile
// (the agent writes it) is refused.
support::Result<void, std::string> copy_file(int from, int to, const std::string& name) {
    UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source)
        return support::fail(fmt::format("could not open object file {}: {}", name,
                                         support::last_os_error().message()));
    struct stat st;
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return support::fail(fmt::format("object file {} is not a regular file", name));
    const std::string temporary = ".incoming-" + name;
    ::unlinkat(to, temporary.c_str(), 0);
    UniqueFd target(::openat(to, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!target)
        return support::fail(
            fmt::format("could not create {}: {}", name, support::last_os_error().message()));
    std::vector<char> buffer(1 << 16);
    auto left = static_cast<std::size_t>(st.st_size);
    for (;;) {
        // Asking for one byte more than is left detects growth. For a 100-byte file the first read
        // asks for 101; if 101 arrive, or one more byte arrives after the 100, got exceeds left
        // and the copy is refused.
        const ssize_t got = ::read(source.get(), buffer.data(), std::min(buffer.size(), left + 1));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::unlinkat(to, temporary.c_str(), 0);
            return support::fail(fmt::format("could not read object file {}: {}", name,
                                             support::last_os_error().message()));
        }
        if (got == 0) break;
        if (static_cast<std::size_t>(got) > left) {
            ::unlinkat(to, temporary.c_str(), 0);
            return support::fail(fmt::format("object file {} changed while it was copied", name));
        }
        left -= static_cast<std::size_t>(got);
        if (!support::write_all(target.get(),
                                std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            ::unlinkat(to, temporary.c_str(), 0);
            return support::fail(
                fmt::format("could not write {}: {}", name, support::last_os_error().message()));
        }
    }
    // close can report a deferred write error, so the rename happens only after a successful
    // close; on either failure the temporary is removed.
    if (::close(target.release()) != 0 ||
        ::renameat(to, temporary.c_str(), to, name.c_str()) != 0) {
        ::unlinkat(to, temporary.c_str(), 0);
        return support::fail(
            fmt::format("could not store {}: {}", name, support::last_os_error().message()));
    }
    return {};
}

bool has_suffix(std::string_view text, std::string_view suffix) {
    // The text must be strictly longer, so a name that is only the suffix, such as ".pack", does
    // not match.
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

support::Result<void, std::string> copy_loose_objects(int from, int to,
                                                      const std::vector<std::string>& names) {
    for (const std::string& fanout : names) {
        // Only two-hex-digit fan-out directories are copied; "info" and "pack" among the names are
        // skipped here.
        if (fanout.size() != 2 || !is_hex(fanout)) continue;
        TRY_ASSIGN(const UniqueFd source, open_subdirectory(from, fanout));
        if (::mkdirat(to, fanout.c_str(), 0755) != 0 && errno != EEXIST)
            return support::fail("could not create an object directory: " +
                                 support::last_os_error().message());
        TRY_ASSIGN(const UniqueFd target, open_subdirectory(to, fanout));
        TRY_ASSIGN(const std::vector<std::string> objects, list_directory(source.get()));
        // 38 or 62 hex digits is an object id of 40 or 64 less its two-digit fan-out prefix.
        // Objects already present in the target are not copied again.
        for (const std::string& object : objects)
            if ((object.size() == 38 || object.size() == 62) && is_hex(object) &&
                !exists_at(target.get(), object))
                TRY(copy_file(source.get(), target.get(), object));
    }
    return {};
}

support::Result<void, std::string> copy_packs(int from, int to) {
    auto opened = open_beneath(from, "pack", O_RDONLY | O_DIRECTORY);
    // A missing objects/pack is not an error: wanted stays empty, so the target's pack directory
    // is emptied and opened is never dereferenced below.
    if (!opened && opened.error().code != ENOENT)
        return support::fail("could not open objects/pack: " + opened.error().message());
    std::set<std::string> wanted;
    if (opened) {
        TRY_ASSIGN(const std::vector<std::string> names, list_directory(opened->get()));
        for (const std::string& name : names) {
            if (!has_suffix(name, ".pack") || name.rfind("pack-", 0) != 0) continue;
            // "pack-<hex>.pack" minus its 5-character ".pack" gives the stem; substr(5) then skips
            // "pack-" so the hex part can be checked.
            const std::string stem = name.substr(0, name.size() - 5);
            if (!is_hex(stem.substr(5))) continue;
            // A pack is wanted only when its .idx sits beside it in the source.
            if (std::find(names.begin(), names.end(), stem + ".idx") != names.end())
                wanted.insert(stem);
        }
    }
    if (::mkdirat(to, "pack", 0755) != 0 && errno != EEXIST)
        return support::fail("could not create objects/pack: " +
                             support::last_os_error().message());
    TRY_ASSIGN(const UniqueFd target, open_subdirectory(to, "pack"));
    TRY_ASSIGN(const std::vector<std::string> present, list_directory(target.get()));
    // Anything in the target whose name up to its last dot is not a wanted stem is unlinked. That
    // removes stale packs, leftover ".incoming-" temporaries and names without a dot.
    for (const std::string& name : present) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || wanted.count(name.substr(0, dot)) == 0)
            ::unlinkat(target.get(), name.c_str(), 0);
    }
    for (const std::string& stem : wanted) {
        // The index is copied after the pack, so an existing .idx means both are already complete.
        if (exists_at(target.get(), stem + ".idx")) continue;
        // The index last: git counts a pack as there once its index is.
        TRY(copy_file(opened->get(), target.get(), stem + ".pack"));
        TRY(copy_file(opened->get(), target.get(), stem + ".idx"));
    }
    return {};
}

support::Result<UniqueFd, std::string> make_private_dir(int base, const std::string& name) {
    // An existing entry is accepted here; the O_NOFOLLOW open and the owner and mode checks that
    // follow decide whether it is usable.
    if (::mkdirat(base, name.c_str(), 0700) != 0 && errno != EEXIST)
        return support::fail(
            fmt::format("could not create {}: {}", name, support::last_os_error().message()));
    UniqueFd fd(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return support::fail(
            fmt::format("could not open {}: {}", name, support::last_os_error().message()));
    // A directory owned by another user is refused instead of being adopted.
    if (st.st_uid != ::geteuid())
        return support::fail(fmt::format("{} is not owned by the bridge user", name));
    // Only the permission bits are compared; exactly 0700 is left as it is, anything else is set
    // to 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return support::fail(
            fmt::format("could not make {} private: {}", name, support::last_os_error().message()));
    return fd;
}

// The path below the state home; bridge_state_path appends it and open_state_dir strips it again.
constexpr char k_state_below[] = "quarro/bridge";

// The state directory `state_dir` (<base>/quarro/bridge): the base's missing
// components made 0700, quarro/ and bridge/ the human's own and 0700.
support::Result<UniqueFd, std::string> open_state_dir(const std::string& state_dir) {
    // state_dir must end in "/quarro/bridge". sizeof counts the terminating NUL, so 14 characters
    // are removed, the slash included; "/home/u/.local/state/quarro/bridge" gives
    // "/home/u/.local/state".
    const std::string base = state_dir.substr(0, state_dir.size() - sizeof k_state_below);
    // Creates each prefix in turn, starting after the leading slash. For "/home/u/.local/state"
    // that is "/home", "/home/u", "/home/u/.local", then the whole base once find returns npos;
    // existing ones are left alone.
    for (std::size_t slash = base.find('/', 1);; slash = base.find('/', slash + 1)) {
        const std::string prefix = base.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return support::fail("could not create " + prefix + ": " +
                                 support::last_os_error().message());
        if (slash == std::string::npos) break;
    }
    UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top)
        return support::fail("could not open " + base + ": " + support::last_os_error().message());
    TRY_ASSIGN(const UniqueFd quarro, make_private_dir(top.get(), "quarro"));
    return make_private_dir(quarro.get(), "bridge");
}

support::Result<void, std::string> write_file_atomically(int dir, const std::string& name,
                                                         std::string_view content) {
    // Same pattern as copy_file: remove a stale temporary, create it exclusively as 0600, write,
    // close, then rename it over the name.
    const std::string temporary = name + ".new";
    ::unlinkat(dir, temporary.c_str(), 0);
    UniqueFd fd(::openat(dir, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !support::write_all(fd.get(), content) || ::close(fd.release()) != 0 ||
        ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        return support::fail(
            fmt::format("could not write {}: {}", name, support::last_os_error().message()));
    return {};
}

}  // namespace

namespace {

support::Result<UniqueFd, support::OsError> open_resolved(int base_fd, std::string_view path,
                                                          int flags, std::uint64_t resolve) {
    open_how how{};
    // O_CLOEXEC is always added so the descriptor does not pass into child processes.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Symlinks and magic links are refused at every component, whatever the caller asks for.
    how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string text(path);
    // openat2 is called through syscall; a negative return leaves the reason in errno, which
    // last_os_error reads.
    const long fd = ::syscall(SYS_openat2, base_fd, text.c_str(), &how, sizeof how);
    if (fd < 0) return support::fail(support::last_os_error());
    return UniqueFd(static_cast<int>(fd));
}

}  // namespace

support::Result<UniqueFd, support::OsError> open_beneath(int base_fd, std::string_view path,
                                                         int flags) {
    // RESOLVE_BENEATH also refuses absolute paths and any ".." that would leave base_fd.
    return open_resolved(base_fd, path, flags, RESOLVE_BENEATH);
}

support::Result<UniqueFd, support::OsError> open_without_links(int base_fd, std::string_view path,
                                                               int flags) {
    // No containment: path may be absolute with AT_FDCWD, but still no component may be a link.
    return open_resolved(base_fd, path, flags, 0);
}

support::Result<ExportGitDir, std::string> ExportGitDir::adopt(UniqueFd directory, uid_t owner) {
    struct stat st;
    // fstat checks the descriptor itself, so the directory checked is the one later read through,
    // whatever its path names by then.
    if (::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return support::fail(std::string("the git directory is not a directory"));
    if (st.st_uid != owner)
        return support::fail(std::string("the git directory is not owned by the bridge user"));
    return ExportGitDir(std::move(directory));
}

support::Result<std::optional<RefValue>, std::string> ExportGitDir::read_ref(
    std::string_view name) const {
    // A loose ref file takes precedence; packed-refs is searched only when the loose file is
    // absent.
    TRY_ASSIGN(const std::optional<std::string> loose,
               read_regular(directory_.get(), name, k_max_ref_file));
    if (loose) {
        const std::string_view line = first_line(*loose);
        // A line holding an object id gives that id, and "ref: refs/heads/main" gives the target
        // "refs/heads/main" once the 5-character "ref: " is removed. Anything else is an error,
        // not a fall-through to packed-refs.
        if (is_object_id(line)) return std::optional<RefValue>(RefValue{std::string(line), {}});
        if (line.rfind("ref: refs/", 0) == 0)
            return std::optional<RefValue>(RefValue{{}, std::string(line.substr(5))});
        return support::fail(fmt::format("{} holds no ref", name));
    }
    TRY_ASSIGN(const std::optional<std::string> packed,
               read_regular(directory_.get(), "packed-refs", k_max_packed_refs));
    if (!packed) return std::optional<RefValue>();
    std::string_view rest = *packed;
    while (!rest.empty()) {
        const std::string_view line = first_line(rest);
        // Removing one more than the line drops its newline; min keeps the removal in range for a
        // last line that has no newline.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const std::size_t space = line.find(' ');
        // The space test comes first, so front() is never called on an empty line; comment lines
        // and "^" peeled lines are skipped.
        if (space == std::string_view::npos || line.front() == '#' || line.front() == '^') continue;
        // The first "<id> <name>" line whose name matches exactly wins.
        if (line.substr(space + 1) == name && is_object_id(line.substr(0, space)))
            return std::optional<RefValue>(RefValue{std::string(line.substr(0, space)), {}});
    }
    return std::optional<RefValue>();
}

support::Result<std::string, std::string> ExportGitDir::read_config() const {
    TRY_ASSIGN(std::optional<std::string> config,
               read_regular(directory_.get(), "config", k_max_config));
    // A missing config reads as empty text.
    if (!config) return std::string();
    return std::move(*config);
}

support::Result<bool, std::string> ExportGitDir::has_alternates() const {
    for (const char* name : {"objects/info/alternates", "objects/info/http-alternates"}) {
        // O_PATH checks presence without reading. Because links are refused, a link there fails
        // with an error other than ENOENT and so counts as present.
        auto opened = open_beneath(directory_.get(), name, O_PATH | O_NOFOLLOW);
        if (opened) return true;
        const int code = opened.error().code;
        if (code != ENOENT && code != ENOTDIR) return true;  // a link, or unreadable: refused too
    }
    return false;
}

support::Result<void, std::string> ExportGitDir::copy_objects_to(int objects_fd) const {
    TRY_ASSIGN(const UniqueFd objects, open_subdirectory(directory_.get(), "objects"));
    TRY_ASSIGN(const std::vector<std::string> names, list_directory(objects.get()));
    // Loose objects go first, then packs, from this repository's objects directory into
    // objects_fd.
    TRY(copy_loose_objects(objects.get(), objects_fd, names));
    return copy_packs(objects.get(), objects_fd);
}

support::Result<std::string, std::string> prepare_push_repository(const std::string& state_dir,
                                                                  std::string_view export_name,
                                                                  std::string_view origin_url,
                                                                  UniqueFd& objects) {
    // parse_origin_remote admits no character git's configuration would need
    // quoted; anything else is not written at all.
    if (origin_url.empty() || origin_url.find_first_of("\"\\\n\r\t;# ") != std::string_view::npos)
        return support::fail(std::string("the recorded origin cannot be written as configuration"));
    TRY_ASSIGN(const UniqueFd state, open_state_dir(state_dir));
    // The repository is "<export_name>.git" inside the state directory, and make_private_dir makes
    // it private too.
    const std::string name = std::string(export_name) + ".git";
    TRY_ASSIGN(const UniqueFd repository, make_private_dir(state.get(), name));
    for (const char* directory : {"objects", "refs", "refs/heads", "refs/tags"})
        if (::mkdirat(repository.get(), directory, 0755) != 0 && errno != EEXIST)
            return support::fail(fmt::format("could not create {}: {}", directory,
                                             support::last_os_error().message()));
    // An existing HEAD is kept; only a new repository gets one naming main.
    if (!exists_at(repository.get(), "HEAD"))
        TRY(write_file_atomically(repository.get(), "HEAD", "ref: refs/heads/main\n"));
    // The config is rewritten on every call, so its origin URL always matches the one passed in.
    TRY(write_file_atomically(repository.get(), "config",
                              "[core]\n\trepositoryformatversion = 0\n\tbare = true\n"
                              "[remote \"origin\"]\n\turl = " +
                                  std::string(origin_url) + "\n"));
    // The caller's descriptor is replaced only on success; it becomes the target directory for
    // copy_objects_to.
    TRY_ASSIGN(objects, open_subdirectory(repository.get(), "objects"));
    // For export "proj" this gives "<state_dir>/proj.git".
    return state_dir + "/" + name;
}

std::optional<std::string> bridge_state_path() {
    const char* state_home = std::getenv("XDG_STATE_HOME");
    // Only an absolute XDG_STATE_HOME is used; a relative or unset one falls back to HOME.
    if (state_home != nullptr && state_home[0] == '/')
        return std::string(state_home) + "/" + k_state_below;
    const char* home = std::getenv("HOME");
    // Without an absolute HOME there is no state path.
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return std::string(home) + "/.local/state/" + k_state_below;
}

}  // namespace bridge
