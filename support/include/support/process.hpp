// The one place that starts programs. An explicit argument vector, never a
// shell; every descriptor the parent holds is close-on-exec, the child starts
// with the default signal dispositions and an empty signal mask, and a time
// limit kills and reaps the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace support {

// Where one of the child's standard streams goes.
enum class StreamMode {
    inherit,  // the parent's own descriptor (a terminal stays a terminal)
    null,     // /dev/null
    capture,  // a pipe read by the parent (stdout/stderr) or fed from `input` (stdin)
    fd,       // the descriptor given in the matching *_fd field
};

struct ProcessSpec {
    // Looked up through PATH when it holds no slash.
    std::string program;
    // The full argument vector, argv[0] included.
    std::vector<std::string> argv;
    // Working directory of the child; the parent's when absent.
    std::optional<std::string> working_directory;
    // Start from an empty environment instead of the parent's.
    bool clear_environment = false;
    // Names removed from the environment, then variables added or replaced.
    std::vector<std::string> unset_environment;
    std::vector<std::pair<std::string, std::string>> set_environment;

    StreamMode stdin_mode = StreamMode::null;
    // Bytes written to the child's standard input when stdin_mode is capture;
    // the pipe is closed after them. A child that does not read is no error.
    std::string input;
    StreamMode stdout_mode = StreamMode::capture;
    StreamMode stderr_mode = StreamMode::capture;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;

    // The child starts a session of its own (setsid): it has no controlling
    // terminal, so it cannot open the parent's through /dev/tty.
    bool new_session = false;

    // Killed with SIGKILL and reaped when it runs longer.
    std::optional<std::chrono::milliseconds> time_limit;

    // Bytes kept of each captured output stream. What the child writes beyond
    // is still read (so it never blocks on a full pipe) but dropped, and the
    // stream is marked truncated. No limit when absent.
    std::optional<std::size_t> output_limit;
};

// A child that ran to its end. Captured output is raw bytes.
struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int status = 0;                 // raw wait status
    bool stdout_truncated = false;  // output_limit reached
    bool stderr_truncated = false;

    bool exited() const;
    int exit_code() const;  // valid when exited()
    bool signaled() const;
    int signal_number() const;  // valid when signaled()
    bool success() const { return status == 0; }
};

enum class ProcessFailure {
    not_found,  // the program does not exist (ENOENT on start)
    timed_out,  // the time limit passed; the child was killed and reaped
    failed,     // any other failure to start or to wait
};

struct ProcessError {
    ProcessFailure kind = ProcessFailure::failed;
    OsError os;  // the cause for not_found and failed
};

// Runs the program to its end (or its time limit).
Result<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec);

// Starts the program and returns its pid without waiting; stdio modes other
// than capture only. The caller reaps it (wait_process).
Result<pid_t, ProcessError> spawn_process(const ProcessSpec& spec);

// Waits for `pid` to end, retrying on EINTR; returns the raw wait status.
Result<int, OsError> wait_process(pid_t pid);

// Replaces the current process image with the program, found on PATH when its
// name holds no slash and started with execve (never through /bin/sh), with
// the environment edits of `spec` applied. Returns only on failure.
ProcessError exec_process(const ProcessSpec& spec);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_wait_status(int status);

// Locates `program` on PATH as exec would; absent when nothing executable is found.
std::optional<std::string> find_in_path(const std::string& program);

}  // namespace support
