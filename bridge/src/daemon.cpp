/*
 * Runs the bridge's listening loop until a stop signal arrives or the parent process disappears.
 * serve installs the signal handlers and has ListeningSocket bind the socket inside the bridge
 * directory. It then repeats a non-blocking accept, with a poll of at most 200 ms between tries,
 * and checks the parent before each one. Connections are served one at a time on this thread, and
 * only a peer whose SO_PEERCRED uid equals allow_uid gets its request read. The stop flag is the
 * only state shared with the signal handler. On the way out, the socket file is removed only if it
 * is still the one bound here.
 */
#include "bridge/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "bridge/log.hpp"
#include "support/os_error.hpp"
#include "support/terminal_text.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace bridge {

// Set by the signal handler and read by the loop; once true, the loop ends at its next check.
std::atomic<bool> g_stop_requested{false};

namespace {

constexpr auto k_idle_sleep = std::chrono::milliseconds(200);

extern "C" void on_stop_signal(int) {
    g_stop_requested.store(true);
}

support::Result<void, support::OsError> install_signal_handlers() {
    struct sigaction action;
    // Zeroed flags mean no SA_RESTART, so a signal makes a waiting poll or accept return early
    // with EINTR and the loop sees the flag at once.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(sig, &action, nullptr) != 0) return support::fail(support::last_os_error());
    return {};
}

// Everything about the socket file that the loop and the stop need.
class ListeningSocket {
public:
    ListeningSocket(const BridgeConfig& config) : config_(config) {}

    // Everything happens in the bridge directory through its descriptor: the
    // socket is bound below /proc/self/fd/<directory>, made with its final
    // mode (the umask) and given the agent's group by its name in that
    // directory, never through the coding root's path.
    support::Result<void, support::Error> open() {
        const int directory = config_.bridge_dir.get();
        // A file left by an earlier bridge under this name would make bind fail; a missing one is
        // fine.
        if (::unlinkat(directory, name(), 0) != 0 && errno != ENOENT)
            return fail("could not remove the stale socket: " + support::last_os_error().message());

        socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket_) return fail(support::last_os_error().message());
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        const std::string through = fmt::format("/proc/self/fd/{}/{}", directory, name());
        // The >= leaves room for the terminating NUL, which the memset already put in place.
        if (through.size() >= sizeof address.sun_path)
            return fail(support::OsError{ENAMETOOLONG}.message());
        std::memcpy(address.sun_path, through.c_str(), through.size());
        // bind creates the file with 0777 less the umask, so 0117 gives 0660: read and write for
        // owner and group, nothing for others. bind's errno is taken before the old umask is put
        // back.
        const mode_t previous = ::umask(0117);
        const int bound =
            ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int bind_error = errno;
        ::umask(previous);
        if (bound != 0) return fail(support::OsError{bind_error}.message());
        bound_ = true;
        if (::listen(socket_.get(), SOMAXCONN) != 0)
            return fail_and_remove(support::last_os_error().message());

        // The inode and device identify this file later, so close_and_remove can tell it apart
        // from one that another bridge has since bound under the same name.
        struct stat st;
        if (::fstatat(directory, name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_and_remove(support::last_os_error().message());
        inode_ = st.st_ino;
        device_ = st.st_dev;
        if (::fchownat(directory, name(), static_cast<uid_t>(-1), config_.allow_gid,
                       AT_SYMLINK_NOFOLLOW) != 0)
            return fail_and_remove(support::last_os_error().message());
        // The socket is made non-blocking, so accept4 returns EAGAIN when nobody waits and the
        // loop can check the parent and the stop flag.
        const int flags = ::fcntl(socket_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return fail_and_remove(support::last_os_error().message());
        return {};
    }

    int fd() const { return socket_.get(); }

    // Closes the socket and removes the file when it is still the one this
    // bridge bound (another bridge may own the path now).
    void close_and_remove() {
        socket_.reset();
        if (!bound_) return;
        bound_ = false;
        struct stat st;
        const int directory = config_.bridge_dir.get();
        if (::fstatat(directory, name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode_ &&
            st.st_dev == device_)
            ::unlinkat(directory, name(), 0);
    }

    ~ListeningSocket() { close_and_remove(); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

private:
    const char* name() const { return config_.socket_name.c_str(); }

    static support::Failure<support::Error> fail(std::string message) {
        return support::fail_message(std::move(message));
    }

    support::Failure<support::Error> fail_and_remove(std::string message) {
        socket_.reset();
        // Before the inode is recorded (listen or fstatat failed), the name is removed without the
        // identity check.
        if (inode_ != 0) {
            close_and_remove();
        } else {
            ::unlinkat(config_.bridge_dir.get(), name(), 0);
            bound_ = false;
        }
        return fail(std::move(message));
    }

    const BridgeConfig& config_;
    support::UniqueFd socket_;
    bool bound_ = false;
    ino_t inode_ = 0;
    dev_t device_ = 0;
};

// The idle wait between two looks at the parent: at most 200 ms, ended early
// by a client connecting (so a request is not kept waiting for the tick) or
// by a signal.
void wait_for_client(int listening_fd) {
    pollfd watched{listening_fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(k_idle_sleep.count()));
    // A poll failure other than EINTR falls back to a plain sleep so the loop does not spin.
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(k_idle_sleep);
}

bool parent_gone(std::int64_t parent_pid) {
    // Values below 2 turn the check off; otherwise any failure to stat /proc/<pid> counts as the
    // parent being gone.
    if (parent_pid < 2) return false;
    struct stat st;
    return ::stat(fmt::format("/proc/{}", parent_pid).c_str(), &st) != 0;
}

bool is_quiet_error(int code) {
    // Disconnects and timeouts on the client's side end the connection without a log line.
    return code == ECONNRESET || code == EPIPE || code == EAGAIN || code == EWOULDBLOCK ||
           code == ETIMEDOUT;
}

void serve_connection(support::UniqueFd connection, const BridgeConfig& config,
                      const ProtocolHooks& hooks) {
    ucred peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        log_text(fmt::format("rejected peer uid None; expected {} ({})\n", config.allow_uid,
                             support::last_os_error().message()));
        return;
    }
    // A zero pid means the kernel gave no peer credentials, so the uid beside it is not used.
    if (peer.pid == 0) {
        log_text(
            fmt::format("rejected peer uid None; expected {} (the kernel reported no peer "
                        "process)\n",
                        config.allow_uid));
        return;
    }
    if (peer.uid != config.allow_uid) {
        log_text(rejected_peer_line(peer.uid, config.allow_uid));
        return;
    }
    // Exceptions are caught so one failing request does not end the loop; the connection is closed
    // when `connection` goes out of scope on return.
    try {
        auto handled = handle_connection(connection.get(), hooks);
        if (!handled && !is_quiet_error(handled.error().code))
            log_text("connection error: " + handled.error().message() + "\n");
    } catch (const std::exception& fault) {
        log_text(std::string("connection error:\n") + fault.what() + "\n");
    } catch (...) {
        log_text("connection error:\nunknown exception\n");
    }
}

}  // namespace

std::string rejected_peer_line(std::uint32_t peer_uid, std::uint32_t allow_uid) {
    return fmt::format("rejected peer uid {}; expected {}\n", peer_uid, allow_uid);
}

support::Result<void, support::Error> serve(const BridgeConfig& config,
                                            const ProtocolHooks& hooks) {
    if (auto installed = install_signal_handlers(); !installed)
        return support::fail_message("could not install a signal handler: " +
                                     installed.error().message());
    ListeningSocket listener(config);
    TRY(listener.open());
    log_text(fmt::format("listening on {} (uid {})\n", support::terminal_text(config.socket_path),
                         config.allow_uid));

    while (!g_stop_requested.load()) {
        if (parent_gone(config.parent_pid)) {
            log_text("quarro client exited; stopping\n");
            break;
        }
        support::UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                wait_for_client(listener.fd());
                continue;
            }
            // Accept errors are not logged once a stop is requested. The sleep keeps a persistent
            // error from turning the loop into a busy spin.
            if (!g_stop_requested.load())
                log_text("accept error: " + support::OsError{code}.message() + "\n");
            std::this_thread::sleep_for(k_idle_sleep);
            continue;
        }
        serve_connection(std::move(connection), config, hooks);
    }
    // Leaving through the parent check was logged inside the loop; only a signal is reported here.
    if (g_stop_requested.load())
        log_text(fmt::format("signal received; stopping ({})\n",
                             support::terminal_text(config.socket_path)));
    // The socket is removed explicitly so the file is gone before serve returns; the destructor
    // then finds bound_ false.
    listener.close_and_remove();
    return {};
}

}  // namespace bridge
