#include "policy/canonical_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "support/path.hpp"

namespace policy {
namespace {

struct PathSplit {
    std::string parent;
    std::string last;
};

// The last component and the parent of a normalised path; absent for "/",
// ".", "..", and a relative path of one component (no parent to go on with).
std::optional<PathSplit> split_last(const std::string& normalized) {
    const std::size_t slash = normalized.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string last = normalized.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return PathSplit{slash == 0 ? std::string("/") : normalized.substr(0, slash), std::move(last)};
}

}  // namespace

support::Result<std::string, support::OsError> canonicalize(const std::string& path) {
    // A NUL byte would silently cut the path short.
    if (path.find('\0') != std::string::npos) return support::fail(support::OsError{EINVAL});
    // realpath of the empty path fails with ENOENT, as it should.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return support::fail(support::last_os_error());
    return std::string(resolved.get());
}

support::Result<std::string, support::OsError> canonicalize_lenient(const std::string& path) {
    auto direct = canonicalize(path);
    if (direct.ok() || direct.error().code != ENOENT) return direct;
    const support::OsError not_found = direct.error();

    std::string current = support::normalize_path(path);
    std::vector<std::string> missing;  // innermost first
    struct stat st;
    while (::lstat(current.c_str(), &st) != 0) {
        auto split = split_last(current);
        if (!split) return support::fail(not_found);
        missing.push_back(std::move(split->last));
        current = std::move(split->parent);
    }
    TRY_ASSIGN(std::string resolved, canonicalize(current));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        resolved = support::join_path(resolved, *it);
    return support::normalize_path(resolved);
}

std::string canonicalize_or_normalize(const std::string& path) {
    auto canonical = canonicalize(path);
    return canonical.ok() ? std::move(canonical).value() : support::normalize_path(path);
}

}  // namespace policy
