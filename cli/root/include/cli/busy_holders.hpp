// Which processes hold a path: their working directory, root directory or an
// open file descriptor lies at or below it. Used to explain a busy unmount.
#pragma once

#include <string>
#include <string_view>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace cli {

inline constexpr char k_proc_root[] = "/proc";

// Where finding lines go; a failed write ends the scan with its error.
class HolderSink {
public:
    virtual ~HolderSink() = default;
    virtual support::Result<void, support::OsError> write(std::string_view text) = 0;
};

// "  pid <pid padded to 8> <kind padded to 4> <command line>\n".
std::string directory_holder_line(std::string_view pid, std::string_view kind,
                                  std::string_view command_line);

// "  pid <pid padded to 8> fd<name>  <command line>\n".
std::string fd_holder_line(std::string_view pid, std::string_view fd_name,
                           std::string_view command_line);

// The contents of /proc/<pid>/cmdline as shown: every NUL turned into a
// space, then support::terminal_text (the process chose its arguments: an
// escape sequence or a line feed in them must not reach the terminal); "?"
// for an empty or unreadable file.
std::string command_line_text(std::string_view raw, bool readable);

// Writes one line per finding for every process under `proc_root`, in pid
// order, its cwd, root and descriptors (by name, byte order). The target is
// taken as given, not resolved. Fails only when /proc cannot be listed or a
// write fails.
support::Result<void, support::OsError> scan_busy_holders(
    std::string_view target, HolderSink& out, const std::string& proc_root = k_proc_root);

// A sink writing to a file descriptor through a buffer; flush() must be called
// at the end.
class FdSink final : public HolderSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    support::Result<void, support::OsError> write(std::string_view text) override;
    support::Result<void, support::OsError> flush();

private:
    int fd_;
    std::string buffer_;
};

}  // namespace cli
