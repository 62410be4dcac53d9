/*
 * Finds the processes that hold a target path by walking /proc in numeric pid order. For each pid,
 * ProcessScan opens its directory without following links and compares the cwd link, the root link
 * and every fd link against the target. Each match becomes a formatted line passed to a
 * HolderSink. The command line is read and cleaned only once a process has a match. FdSink gathers
 * the lines in a buffer and writes them to a descriptor, so flush must follow the scan.
 */
#include "cli/busy_holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cli/decimal.hpp"
#include "support/file.hpp"
#include "support/path.hpp"
#include "support/terminal_text.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// FdSink writes its buffer out once it holds at least 64 KiB (65536 bytes); smaller writes only
// accumulate.
constexpr std::size_t k_sink_buffer = 64 * 1024;

// Owner of a directory stream opened from a descriptor.
class DirStream {
public:
    // On success the DIR owns the descriptor, so the UniqueFd releases it to avoid a second close;
    // on failure the UniqueFd still closes it and get() stays null.
    explicit DirStream(support::UniqueFd fd) {
        if (fd) {
            dir_ = ::fdopendir(fd.get());
            if (dir_ != nullptr) fd.release();
        }
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

private:
    DIR* dir_ = nullptr;
};

// O_NOFOLLOW makes the open fail when the name is itself a symbolic link.
support::UniqueFd open_directory(int parent, const char* name) {
    return support::UniqueFd(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

// The names in a directory, without "." and "..".
std::vector<std::string> entry_names(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// readlinkat adds no NUL; a result that fills all 4096 bytes may be cut short, so it counts as
// unreadable, like an error.
std::optional<std::string> read_link_at(int dir, const char* name) {
    char buffer[4096];
    const ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Width is counted in code points, not bytes; for example "123" padded to 8 gains five spaces, and
// text already at the width or wider is left as is.
std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t length = support::count_code_points(out);
    if (length < width) out.append(width - length, ' ');
    return out;
}

// The lines of one process, with its command line read only when needed.
class ProcessScan {
public:
    // A process that exited after /proc was listed leaves dir_ invalid, which open() reports.
    ProcessScan(int proc_dir, std::string pid) : pid_(std::move(pid)) {
        dir_ = open_directory(proc_dir, pid_.c_str());
    }

    bool open() const { return dir_.valid(); }

    bool holds(const char* link, std::string_view target, std::string& resolved) const {
        auto path = read_link_at(dir_.get(), link);
        if (!path || !support::path_within(*path, target)) return false;
        resolved = std::move(*path);
        return true;
    }

    // Cached after the first call; an unreadable cmdline is passed on as unreadable, and
    // command_line_text then yields "?".
    const std::string& command_line() {
        if (!command_line_) {
            support::UniqueFd fd(::openat(dir_.get(), "cmdline", O_RDONLY | O_CLOEXEC));
            std::optional<std::string> raw;
            if (fd) {
                if (auto bytes = support::read_all(fd.get())) raw = std::move(*bytes);
            }
            command_line_ = command_line_text(raw.value_or(""), raw.has_value());
        }
        return *command_line_;
    }

    int dir() const { return dir_.get(); }
    const std::string& pid() const { return pid_; }

private:
    std::string pid_;
    support::UniqueFd dir_;
    std::optional<std::string> command_line_;
};

support::Result<void, support::OsError> scan_process(ProcessScan& process, std::string_view target,
                                                     HolderSink& out) {
    std::string resolved;
    for (const auto& [link, kind] : {std::pair{"cwd", "cwd"}, std::pair{"root", "root"}}) {
        if (process.holds(link, target, resolved))
            TRY(out.write(directory_holder_line(process.pid(), kind, process.command_line())));
    }
    // If the fd directory cannot be opened, the process contributes only the cwd and root lines
    // written above.
    DirStream fds(open_directory(process.dir(), "fd"));
    if (fds.get() == nullptr) return {};
    std::vector<std::string> names = entry_names(fds.get());
    // Byte order, so "10" sorts before "2".
    std::sort(names.begin(), names.end());
    const int fd_dir = ::dirfd(fds.get());
    for (const std::string& name : names) {
        auto path = read_link_at(fd_dir, name.c_str());
        if (!path || !support::path_within(*path, target)) continue;
        TRY(out.write(
            fd_holder_line(process.pid(), support::terminal_text(name), process.command_line())));
    }
    return {};
}

}  // namespace

std::string directory_holder_line(std::string_view pid, std::string_view kind,
                                  std::string_view command_line) {
    return "  pid " + pad(pid, 8) + " " + pad(kind, 4) + " " + std::string(command_line) + "\n";
}

std::string fd_holder_line(std::string_view pid, std::string_view fd_name,
                           std::string_view command_line) {
    return "  pid " + pad(pid, 8) + " fd" + std::string(fd_name) + "  " +
           std::string(command_line) + "\n";
}

// For example, raw "sleep\0100\0" becomes "sleep 100 ", keeping a trailing space for the last NUL.
std::string command_line_text(std::string_view raw, bool readable) {
    if (!readable || raw.empty()) return "?";
    // The arguments are the process's own: NULs separate them, anything else
    // a terminal would act on is written out.
    std::string text(raw);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return support::terminal_text(text);
}

support::Result<void, support::OsError> scan_busy_holders(std::string_view target, HolderSink& out,
                                                          const std::string& proc_root) {
    // proc_dir is saved as a plain int because DirStream takes over the descriptor; it stays
    // usable while proc is alive.
    support::UniqueFd proc_fd(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc_fd) return support::fail(support::last_os_error());
    const int proc_dir = proc_fd.get();
    DirStream proc(std::move(proc_fd));
    if (proc.get() == nullptr) return support::fail(support::last_os_error());

    std::vector<std::pair<std::uint32_t, std::string>> pids;
    // Only names that parse as decimal are kept; sorting by the number puts pid 9 before pid 10,
    // and the name is kept for opening the directory.
    for (std::string& name : entry_names(proc.get()))
        if (auto pid = parse_decimal_u32(name)) pids.emplace_back(*pid, std::move(name));
    std::sort(pids.begin(), pids.end());

    for (const auto& entry : pids) {
        ProcessScan process(proc_dir, entry.second);
        if (!process.open()) continue;
        // A failed write ends the whole scan; a process that cannot be opened is only skipped.
        TRY(scan_process(process, target, out));
    }
    return {};
}

support::Result<void, support::OsError> FdSink::write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= k_sink_buffer) return flush();
    return {};
}

support::Result<void, support::OsError> FdSink::flush() {
    // std::exchange empties buffer_ before the write, so it is left empty whatever write_all
    // returns.
    const std::string pending = std::exchange(buffer_, {});
    return support::write_all(fd_, pending);
}

}  // namespace cli
