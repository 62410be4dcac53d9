#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/bridge_connection.hpp"

namespace mcp {
namespace {

// One-shot channel from the worker to the waiting caller. Whoever comes second
// (the worker with its socket, or the caller giving up) sees the other's mark.
struct ConnectChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<support::UniqueFd> socket;  // set by the worker; invalid fd: failed
    bool abandoned = false;                   // the caller stopped waiting
    std::string path;
};

support::UniqueFd connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // The address is a sockaddr_un; connect takes it through the generic type.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

void* connect_worker(void* raw) {
    const std::unique_ptr<std::shared_ptr<ConnectChannel>> handed(
        static_cast<std::shared_ptr<ConnectChannel>*>(raw));
    const std::shared_ptr<ConnectChannel> channel = std::move(*handed);
    // The kernel keeps at most 15 bytes of a thread's name.
    const std::string name = std::string(k_connect_thread_name).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());

    support::UniqueFd fd = connect_unix(channel->path);
    const std::lock_guard lock(channel->mutex);
    if (channel->abandoned) return nullptr;  // nobody to hand it to: `fd` closes here
    channel->socket = std::move(fd);
    channel->ready.notify_one();
    return nullptr;
}

}  // namespace

support::Result<support::UniqueFd, ConnectFailure> connect_with_timeout(
    const std::string& path, std::chrono::milliseconds timeout) {
    auto channel = std::make_shared<ConnectChannel>();
    channel->path = path;

    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return support::fail(ConnectFailure::no_worker);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto handed = std::make_unique<std::shared_ptr<ConnectChannel>>(channel);
    pthread_t worker;
    const int started = ::pthread_create(&worker, &attributes, &connect_worker, handed.get());
    ::pthread_attr_destroy(&attributes);
    if (started != 0) return support::fail(ConnectFailure::no_worker);
    handed.release();  // the worker owns it now

    std::unique_lock lock(channel->mutex);
    if (!channel->ready.wait_for(lock, timeout, [&] { return channel->socket.has_value(); })) {
        channel->abandoned = true;
        return support::fail(ConnectFailure::timed_out);
    }
    support::UniqueFd fd = std::move(*channel->socket);
    if (!fd) return support::fail(ConnectFailure::refused);
    return fd;
}

}  // namespace mcp
