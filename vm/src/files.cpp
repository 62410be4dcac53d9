#include "vm/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "vm/random.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
    std::string_view view = path;
    while (view.size() > 1 && view.back() == '/')
        view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(view.substr(0, slash));
}

}  // namespace

support::Result<void, support::OsError> create_directories(const std::string& path, mode_t mode) {
    if (path.empty()) return support::fail(support::OsError{ENOENT});
    if (::mkdir(path.c_str(), mode) == 0) return {};
    const int code = errno;
    if (code == ENOENT) {
        const std::string parent = parent_of(path);
        if (!parent.empty() && parent != path) {
            TRY(create_directories(parent, mode));
            if (::mkdir(path.c_str(), mode) == 0) return {};
            if (is_directory(path)) return {};
            return support::fail(support::last_os_error());
        }
    }
    if (is_directory(path)) return {};
    return support::fail(support::OsError{code});
}

support::Result<void, AtomicWriteError> replace_file_atomically(const std::string& dir,
                                                                std::string_view name,
                                                                std::string_view data,
                                                                mode_t mode) {
    const auto failure = [](AtomicStage stage, support::OsError os) {
        return support::fail(AtomicWriteError{stage, os});
    };
    // A name already taken (by chance, or by someone else) is skipped.
    constexpr int k_attempts = 16;
    std::string temporary;
    support::UniqueFd fd;
    for (int attempt = 0; attempt < k_attempts && !fd; ++attempt) {
        temporary = join_path(dir, ".tmp" + random_alphanumeric(6));
        fd.reset(::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return failure(AtomicStage::create_temporary, support::last_os_error());

    auto written = support::write_all(fd.get(), data);
    if (written && ::fsync(fd.get()) != 0) written = support::fail(support::last_os_error());
    if (written && ::close(fd.release()) != 0) written = support::fail(support::last_os_error());
    if (!written) {
        ::unlink(temporary.c_str());
        return failure(AtomicStage::write_temporary, written.error());
    }
    const std::string target = join_path(dir, name);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const support::OsError cause = support::last_os_error();
        ::unlink(temporary.c_str());
        return failure(AtomicStage::rename, cause);
    }
    return {};
}

support::Result<void, support::OsError> remove_file_if_present(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return support::fail(support::last_os_error());
}

}  // namespace vm
