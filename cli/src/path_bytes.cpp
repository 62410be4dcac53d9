/*
 * Helpers that work on path bytes alone and touch the filesystem only in canonical_path, plus
 * display for showing bytes on a terminal.
 */
#include "cli/path_bytes.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// The names of a path: empty pieces and "." pieces dropped.
std::vector<std::string_view> names(std::string_view path) {
    // Example: "/a//./b/" gives a and b; ".." pieces are kept, so last_component can refuse them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(i, slash - i);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        i = slash + 1;
    }
    return out;
}

}  // namespace

std::string join_path(std::string_view base, std::string_view rest) {
    // No normalization is done: join_path("/srv/", "web") is "/srv/web", and an absolute rest such
    // as "/x" replaces the base.
    if (!rest.empty() && rest.front() == '/') return std::string(rest);
    if (base.empty()) return std::string(rest);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out.append(rest);
    return out;
}

std::optional<std::string> last_component(std::string_view path) {
    const auto parts = names(path);
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

// Trailing slashes are ignored: "/a/b//" gives "/a", "/a" gives "/", a bare "a" gives an empty
// string, and "/" or "" give nothing.
std::optional<std::string> parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    return std::string(parent.empty() ? std::string_view("/") : parent);
}

support::Result<std::string, support::OsError> canonical_path(const std::string& path) {
    // realpath allocates its result with malloc, so it is freed with free; on failure errno is
    // captured before anything else runs.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return support::fail(support::last_os_error());
    return std::string(resolved.get());
}

std::string display(std::string_view bytes) {
    return support::terminal_text(bytes);
}

}  // namespace cli
