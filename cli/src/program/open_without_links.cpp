/*
 * Opens a directory without following any symbolic link on the way, and opens the coding root that
 * way before checking who owns it. open_directory_without_links asks the kernel for this with
 * openat2. Only when the kernel answers ENOSYS does it fall back to open_by_walk. open_by_walk
 * opens one name at a time with O_NOFOLLOW and checks that each step is a directory. An optional
 * visitor sees the start directory and then each directory after it, in path order.
 */
#include "cli/open_without_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/path_bytes.hpp"
#include "names/shared_names.hpp"

namespace cli {
namespace {

// `fd` must name a directory; a link (only possible with O_NOFOLLOW) is ELOOP.
support::Result<void, support::OsError> require_directory(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return support::fail(support::last_os_error());
    // An O_PATH|O_NOFOLLOW open of a link gives a descriptor for the link itself, and fstat then
    // reports S_IFLNK. That case gets ELOOP, the same error openat2 gives for a link.
    if (S_ISLNK(st.st_mode)) return support::fail(support::OsError{ELOOP});
    if (!S_ISDIR(st.st_mode)) return support::fail(support::OsError{ENOTDIR});
    return {};
}

// Hands the directory to the visitor, if there is one.
support::Result<void, support::OsError> visit_directory(int fd, const DirectoryVisitor& visit) {
    // With no visitor there is no fstat to do, so an empty visitor costs nothing.
    if (!visit) return {};
    struct stat st;
    if (::fstat(fd, &st) != 0) return support::fail(support::last_os_error());
    return visit(fd, st);
}

}  // namespace

support::Result<support::UniqueFd, support::OsError> open_by_walk(int base_fd,
                                                                  std::string_view path,
                                                                  DirectoryAccess access,
                                                                  const DirectoryVisitor& visit) {
    // An absolute path starts from "/" and ignores base_fd. Any other path, the empty one
    // included, starts from base_fd.
    const bool absolute = !path.empty() && path.front() == '/';
    support::UniqueFd current(::openat(absolute ? AT_FDCWD : base_fd, absolute ? "/" : ".",
                                       O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return support::fail(support::last_os_error());
    TRY(visit_directory(current.get(), visit));
    std::size_t start = 0;
    // Empty components are skipped. For example, "a//b/" opens "a", then skips "", then opens "b".
    // For "/x" the empty first component is skipped and the walk opens only "x".
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string component(path.substr(start, end - start));
        start = end + 1;
        if (component.empty()) continue;
        support::UniqueFd next(
            ::openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return support::fail(support::last_os_error());
        TRY(require_directory(next.get()));
        TRY(visit_directory(next.get(), visit));
        current = std::move(next);
    }
    // The walk uses O_PATH descriptors throughout, so read access needs one more open.
    if (access == DirectoryAccess::path_only) return current;
    // Reopened through the descriptor, which is a directory, not a link.
    support::UniqueFd readable(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) return support::fail(support::last_os_error());
    return readable;
}

support::Result<support::UniqueFd, support::OsError> open_directory_without_links(
    int base_fd, std::string_view path, DirectoryAccess access) {
    const std::string text(path);
    open_how how{};
    // RESOLVE_NO_SYMLINKS rejects a link anywhere in the path, not only at the end.
    // RESOLVE_NO_MAGICLINKS also rejects /proc-style links.
    how.flags = (access == DirectoryAccess::read ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, base_fd, text.c_str(), &how, sizeof how);
    if (fd >= 0) return support::UniqueFd(static_cast<int>(fd));
    // Only ENOSYS, meaning the kernel has no openat2, leads to the fallback. Any other error,
    // ELOOP from a link included, is returned as it is.
    if (errno != ENOSYS) return support::fail(support::last_os_error());
    return open_by_walk(base_fd, path, access);
}

bool has_access_acl(int fd) {
    // With a null buffer and size 0, fgetxattr returns the size of the attribute, or -1. Any
    // failure, including a missing attribute or a file system without xattrs, therefore reads as
    // "no access ACL".
    return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
}

support::Result<OpenedDirectory, std::string> open_coding_root(uid_t agent_uid) {
    const std::string root(names::k_coding_root);
    auto opened = open_directory_without_links(AT_FDCWD, root, DirectoryAccess::read);
    if (!opened)
        return support::fail("could not open " + root +
                             " without following symbolic links: " + opened.error().message());
    // The status is taken from the opened descriptor itself, not from the path, so it describes
    // the same directory that was opened.
    OpenedDirectory out{std::move(*opened), {}};
    if (::fstat(out.fd.get(), &out.status) != 0)
        return support::fail("could not read the status of the coding root " + root + ": " +
                             support::last_os_error().message());
    // Root ownership is accepted as well as the agent's. Any other owner is refused, and the
    // message names that owner's uid.
    if (out.status.st_uid != agent_uid && out.status.st_uid != 0)
        return support::fail("the coding root " + root + " belongs to uid " +
                             std::to_string(out.status.st_uid) + ", not to " +
                             std::string(names::k_agent_user) + " or root");
    return out;
}

}  // namespace cli
