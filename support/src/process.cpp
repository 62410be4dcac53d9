/*
 * Starts child processes through posix_spawn, or replaces the current process through execve.
 * start builds the environment, signal attributes and per-stream file actions, makes a
 * close-on-exec pipe for each captured stream, and hands back the pid with the parent's pipe ends.
 * run_process then loops over waitpid and poll, writing input, draining output up to a limit and
 * enforcing an optional deadline. When waitpid or poll fails or the deadline passes first, it
 * kills and reaps the child before returning the error. spawn_process leaves the waiting to
 * wait_process.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/unique_fd.hpp"

extern char** environ;

namespace support {

bool ProcessOutput::exited() const {
    return WIFEXITED(status);
}
int ProcessOutput::exit_code() const {
    return WEXITSTATUS(status);
}
bool ProcessOutput::signaled() const {
    return WIFSIGNALED(status);
}
int ProcessOutput::signal_number() const {
    return WTERMSIG(status);
}

namespace {

using Clock = std::chrono::steady_clock;

// ENOENT from a spawn or exec is reported as a missing program; every other error is a general
// failure.
ProcessError start_error(int code) {
    return ProcessError{code == ENOENT ? ProcessFailure::not_found : ProcessFailure::failed,
                        OsError{code}};
}

// True when entry is exactly name followed by '=': "PATH" matches "PATH=/bin" but not "PATHX=1".
bool name_matches(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// The child's environment as owned "NAME=value" strings.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::vector<std::string> env;
    // Inherited entries named in unset_environment or set_environment are dropped, then each set
    // pair is appended in spec order, so a set value replaces the inherited one instead of
    // appearing twice.
    if (!spec.clear_environment) {
        for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
            const bool removed =
                std::any_of(spec.unset_environment.begin(), spec.unset_environment.end(),
                            [&](const std::string& n) { return name_matches(*p, n); }) ||
                std::any_of(spec.set_environment.begin(), spec.set_environment.end(),
                            [&](const auto& kv) { return name_matches(*p, kv.first); });
            if (!removed) env.emplace_back(*p);
        }
    }
    for (const auto& [name, value] : spec.set_environment)
        env.push_back(name + "=" + value);
    return env;
}

// The pointers point into the strings' buffers, so strings must stay alive and unresized until the
// exec call. The trailing null ends the array as exec expects.
std::vector<char*> pointer_vector(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe, OsError> make_pipe() {
    int fds[2];
    // Both ends are close-on-exec, so a child gets a pipe end only through an explicit dup2 file
    // action, whose copy loses the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// Connects child descriptor `target` as `mode` asks; `pipe_child_end` is the
// child's end of a capture pipe.
int plan_stream(SpawnSetup& setup, StreamMode mode, int target, int given_fd, int pipe_child_end,
                int open_flags) {
    // Returns 0 or an error number; the actions run only in the child at spawn time. Inherit adds
    // nothing, null opens /dev/null with open_flags, and capture or fd duplicate a descriptor onto
    // target.
    switch (mode) {
        case StreamMode::inherit:
            return 0;
        case StreamMode::null:
            return ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                                      open_flags, 0);
        case StreamMode::capture:
            return ::posix_spawn_file_actions_adddup2(setup.actions(), pipe_child_end, target);
        case StreamMode::fd:
            return ::posix_spawn_file_actions_adddup2(setup.actions(), given_fd, target);
    }
    return EINVAL;
}

// The Pipe locals holding the child's ends go out of scope with start, so only these parent ends
// are handed on.
struct Started {
    pid_t pid = -1;
    UniqueFd stdin_pipe;   // parent's write end, when stdin is captured
    UniqueFd stdout_pipe;  // parent's read ends, when captured
    UniqueFd stderr_pipe;
};

Result<Started, ProcessError> start(const ProcessSpec& spec) {
    if (spec.argv.empty()) return fail(ProcessError{ProcessFailure::failed, OsError{EINVAL}});
    if (spec.working_directory) {
        // posix_spawn reports a missing directory as ENOENT, which would read as
        // a missing program; check it first so the two stay apart.
        struct stat st;
        if (::stat(spec.working_directory->c_str(), &st) != 0)
            return fail(ProcessError{ProcessFailure::failed, last_os_error()});
    }
    Pipe in, out, err;
    for (auto [mode, pipe] : {std::pair{spec.stdin_mode, &in}, std::pair{spec.stdout_mode, &out},
                              std::pair{spec.stderr_mode, &err}}) {
        if (mode != StreamMode::capture) continue;
        auto made = make_pipe();
        if (!made) return fail(ProcessError{ProcessFailure::failed, made.error()});
        *pipe = std::move(*made);
    }

    SpawnSetup setup;
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    // The child starts with every signal at its default action and nothing blocked, whatever this
    // process ignores or masks. rc chains the setup calls so the first error skips the rest.
    int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(
            setup.attr(), static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                             (spec.new_session ? POSIX_SPAWN_SETSID : 0)));
    if (rc == 0)
        rc = plan_stream(setup, spec.stdin_mode, 0, spec.stdin_fd, in.read_end.get(), O_RDONLY);
    if (rc == 0)
        rc = plan_stream(setup, spec.stdout_mode, 1, spec.stdout_fd, out.write_end.get(), O_WRONLY);
    if (rc == 0)
        rc = plan_stream(setup, spec.stderr_mode, 2, spec.stderr_fd, err.write_end.get(), O_WRONLY);
    // File actions run in the order added, so the chdir happens in the child after its streams are
    // connected.
    if (rc == 0 && spec.working_directory)
        rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(),
                                                    spec.working_directory->c_str());
    if (rc != 0) return fail(ProcessError{ProcessFailure::failed, OsError{rc}});

    std::vector<std::string> args = spec.argv;
    std::vector<std::string> env = child_environment(spec);
    auto argv = pointer_vector(args);
    auto envp = pointer_vector(env);
    pid_t pid = -1;
    // A program name with no slash is searched for by posix_spawnp; one with a slash is used as
    // given. argv[0] comes from spec.argv, not from program.
    const bool search = spec.program.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), setup.actions(), setup.attr(),
                                 argv.data(), envp.data())
                : ::posix_spawn(&pid, spec.program.c_str(), setup.actions(), setup.attr(),
                                argv.data(), envp.data());
    if (rc != 0) return fail(start_error(rc));

    Started started;
    started.pid = pid;
    started.stdin_pipe = std::move(in.write_end);
    started.stdout_pipe = std::move(out.read_end);
    started.stderr_pipe = std::move(err.read_end);
    return started;
}

// Writes to a pipe whose reader may be gone without dying of SIGPIPE, whatever
// the process's disposition: SIGPIPE is blocked around the write and a signal
// raised by it is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_mask, pending;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    ::sigpending(&pending);
    // A SIGPIPE already pending before the write is left alone, so only one raised by this write
    // is consumed.
    const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

// Kills with SIGKILL, then blocks in waitpid, retrying on EINTR, so the child is not left as a
// zombie.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads what is available from `fd` into `sink`, keeping at most `limit`
// bytes there (setting `truncated` when more came); closes `fd` at end of file
// or on a read error (keeping what was read).
void drain(UniqueFd& fd, std::string& sink, std::size_t limit, bool& truncated) {
    // Reads until a short read, EAGAIN or end of file; with the descriptor nonblocking this never
    // blocks. Bytes beyond limit are still read and thrown away so the child does not stall on a
    // full pipe.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            // With limit 10, a sink holding 8 bytes and 5 bytes read, room is 2: 2 bytes are kept
            // and truncated is set.
            const std::size_t room = limit - std::min(limit, sink.size());
            if (got > room) truncated = true;
            sink.append(buffer, std::min(got, room));
            if (static_cast<std::size_t>(n) < sizeof buffer) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        fd.reset();
        return;
    }
}

}  // namespace

Result<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec) {
    TRY_ASSIGN(Started child, start(spec));
    // No output_limit means effectively unlimited; no time_limit puts the deadline at the clock's
    // maximum, which is never reached.
    const std::size_t output_limit = spec.output_limit.value_or(std::string().max_size());
    const bool limited = spec.time_limit.has_value();
    const Clock::time_point deadline =
        limited ? Clock::now() + *spec.time_limit : Clock::time_point::max();
    ProcessOutput output;
    std::string_view pending_input = spec.input;
    // Stdin is made nonblocking so a large input never blocks the loop; with no input it is closed
    // at once so the child reads end of file.
    if (child.stdin_pipe) {
        ::fcntl(child.stdin_pipe.get(), F_SETFL, O_NONBLOCK);
        if (pending_input.empty()) child.stdin_pipe.reset();
    }
    for (UniqueFd* fd : {&child.stdout_pipe, &child.stderr_pipe})
        if (*fd) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

    // A descriptor that becomes readable when the child exits, so that the wait
    // below ends at the exit instead of at the next 10 ms tick. Without it
    // (an old kernel) the 10 ms tick alone notices the exit.
    UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));

    bool exited = false;
    for (;;) {
        if (!exited) {
            int status = 0;
            const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
            if (r < 0 && errno != EINTR) {
                const OsError cause = last_os_error();
                kill_and_reap(child.pid);
                return fail(ProcessError{ProcessFailure::failed, cause});
            }
            if (r == child.pid) {
                exited = true;
                output.status = status;
                // Input the child never read is dropped with its pipe.
                child.stdin_pipe.reset();
            }
        }
        if (exited && !child.stdout_pipe && !child.stderr_pipe) break;
        if (limited && Clock::now() >= deadline) {
            if (exited) break;  // a grandchild keeps the pipes open: keep what we have
            // An unfinished child is killed and reaped, and what it wrote so far is dropped with
            // the error.
            kill_and_reap(child.pid);
            return fail(ProcessError{ProcessFailure::timed_out, OsError{ETIMEDOUT}});
        }

        pollfd fds[4];
        nfds_t count = 0;
        // At most four descriptors: the exit watch until the exit is seen, stdin while input
        // remains, and each open output pipe.
        if (!exited && exit_watch) fds[count++] = {exit_watch.get(), POLLIN, 0};
        if (child.stdin_pipe) fds[count++] = {child.stdin_pipe.get(), POLLOUT, 0};
        if (child.stdout_pipe) fds[count++] = {child.stdout_pipe.get(), POLLIN, 0};
        if (child.stderr_pipe) fds[count++] = {child.stderr_pipe.get(), POLLIN, 0};
        // Without pipes to watch the child is checked every 10 ms; once it has
        // exited, the remaining output is waited for.
        int wait_ms = exited ? 100 : 10;
        if (limited) {
            // The wait is capped by the time left, rounded up: 3.2 ms left gives 4 ms, and a
            // passed deadline gives 0 so the next pass times out.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, wait_ms));
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const OsError cause = last_os_error();
            kill_and_reap(child.pid);
            return fail(ProcessError{ProcessFailure::failed, cause});
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A ready exit watch only ends the wait; the next pass's waitpid collects the status.
            if (fds[i].revents == 0 || fds[i].fd == exit_watch.get()) continue;
            if (child.stdin_pipe && fds[i].fd == child.stdin_pipe.get()) {
                const ssize_t n = write_without_sigpipe(child.stdin_pipe.get(),
                                                        pending_input.data(), pending_input.size());
                // Partial writes advance the input. EAGAIN and EINTR leave the pipe for another
                // try, any other error such as EPIPE closes it, and so does sending the last byte,
                // which gives the child end of file.
                if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
                const bool broken = n < 0 && errno != EAGAIN && errno != EINTR;
                if (broken || pending_input.empty()) child.stdin_pipe.reset();
            } else if (child.stdout_pipe && fds[i].fd == child.stdout_pipe.get()) {
                drain(child.stdout_pipe, output.stdout_bytes, output_limit,
                      output.stdout_truncated);
            } else if (child.stderr_pipe && fds[i].fd == child.stderr_pipe.get()) {
                drain(child.stderr_pipe, output.stderr_bytes, output_limit,
                      output.stderr_truncated);
            }
        }
    }
    return output;
}

Result<pid_t, ProcessError> spawn_process(const ProcessSpec& spec) {
    // Captured streams are refused with EINVAL since the parent's pipe ends are not returned. The
    // child is not waited for; the caller must pass the pid to wait_process to reap it.
    for (StreamMode mode : {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode})
        if (mode == StreamMode::capture)
            return fail(ProcessError{ProcessFailure::failed, OsError{EINVAL}});
    TRY_ASSIGN(Started child, start(spec));
    return child.pid;
}

// Blocks until pid changes state, retrying on EINTR, and returns the raw status for
// describe_wait_status to decode.
Result<int, OsError> wait_process(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return fail(last_os_error());
    }
}

// On success execve does not return, so every return is a failure. The working directory changes
// in this process before the exec and stays changed if the exec fails.
ProcessError exec_process(const ProcessSpec& spec) {
    if (spec.argv.empty()) return ProcessError{ProcessFailure::failed, OsError{EINVAL}};
    if (spec.working_directory && ::chdir(spec.working_directory->c_str()) != 0)
        return ProcessError{ProcessFailure::failed, last_os_error()};
    std::vector<std::string> args = spec.argv;
    std::vector<std::string> env = child_environment(spec);
    auto argv = pointer_vector(args);
    auto envp = pointer_vector(env);
    // execvp would run a file without a valid header through /bin/sh; the
    // program is looked up here and started with execve, so it never is.
    const std::optional<std::string> path = spec.program.find('/') != std::string::npos
                                                ? std::optional(spec.program)
                                                : find_in_path(spec.program);
    // The lookup uses this process's PATH, not a PATH given in set_environment.
    if (!path) return ProcessError{ProcessFailure::not_found, OsError{ENOENT}};
    // An ignored SIGPIPE would be inherited across exec; the new program gets
    // the default, as it would from a shell.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path->c_str(), argv.data(), envp.data());
    // errno is read right after the failed execve, before signal can change it; SIGPIPE is then
    // set to ignored whatever it was before.
    const int code = errno;
    ::signal(SIGPIPE, SIG_IGN);
    return start_error(code);
}

// An exit with 3 gives "exit status: 3"; SIGKILL gives "signal: 9 (SIGKILL)", plus " (core
// dumped)" when the status says so. Statuses of stopped or continued children fall to the last
// line.
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                             : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

// A name with a slash is only checked for execute permission, not searched. Otherwise each PATH
// entry is tried in order, an empty entry meaning the current directory, and the first regular
// executable file wins; an unset PATH falls back to a fixed list.
std::optional<std::string> find_in_path(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return program;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace support
