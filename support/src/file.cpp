/*
 * Reads descriptors to their end or up to a byte limit, writes whole buffers, and replaces a file
 * in a directory by writing a temporary sibling and renaming it over the name. Reads and writes
 * retry on EINTR and return errno as an OsError. replace_file_at creates the temporary with
 * O_EXCL, writes, fsyncs and closes it, then renames it. On any failure it unlinks the temporary
 * and reports the stage that failed.
 */
#include "support/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/random.hpp"

namespace support {

Result<std::string, OsError> read_up_to(int fd, std::size_t limit) {
    std::string data;
    char buffer[65536];
    // Reads at most limit + 1 bytes, so a result longer than limit tells the caller more was
    // there: with limit 10, the first read asks for 11, and 11 bytes end the loop with size 11.
    while (data.size() <= limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit - data.size() + 1);
        const ssize_t n = ::read(fd, buffer, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

Result<std::string, OsError> read_all(int fd) {
    // The limit is one below max_size, so limit - size + 1 cannot wrap around to zero.
    return read_up_to(fd, std::string().max_size() - 1);
}

Result<std::string, OsError> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(last_os_error());
    return read_all(fd.get());
}

Result<void, OsError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, AtomicWriteError> replace_file_at(int dir_fd, std::string_view name,
                                               std::string_view data, mode_t mode) {
    const auto failure = [](AtomicStage stage, OsError os) {
        return fail(AtomicWriteError{stage, os});
    };
    // A name already taken (by chance, or by someone else) is skipped.
    constexpr int k_attempts = 16;
    std::string temporary;
    UniqueFd fd;
    // Only EEXIST leads to another name; any other error ends the loop with fd empty.
    for (int attempt = 0; attempt < k_attempts && !fd; ++attempt) {
        temporary = ".tmp" + random_alphanumeric(6);
        fd.reset(::openat(dir_fd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return failure(AtomicStage::create_temporary, last_os_error());

    auto written = write_all(fd.get(), data);
    // The data reaches storage before the rename gives it the name. close is checked because it
    // can report a failed write, and release keeps UniqueFd from closing the descriptor again.
    if (written && ::fsync(fd.get()) != 0) written = fail(last_os_error());
    if (written && ::close(fd.release()) != 0) written = fail(last_os_error());
    if (!written) {
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return failure(AtomicStage::write_temporary, written.error());
    }
    const std::string target(name);
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) {
        const OsError cause = last_os_error();
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return failure(AtomicStage::rename, cause);
    }
    return {};
}

Result<void, AtomicWriteError> replace_file(const std::string& dir, std::string_view name,
                                            std::string_view data, mode_t mode) {
    // A failure to open the directory is reported as the create_temporary stage.
    const UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return fail(AtomicWriteError{AtomicStage::create_temporary, last_os_error()});
    return replace_file_at(dir_fd.get(), name, data, mode);
}

}  // namespace support
