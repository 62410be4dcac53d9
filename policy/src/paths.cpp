/*
 * Handles paths purely lexically, with no filesystem access. Paths are split into root, ".", ".."
 * and name components, normalized by letting ".." cancel a preceding name, and joined back.
 * path_within and relative_path normalize both sides first and then compare component lists.
 * compare_paths and paths_equal compare the raw components without normalizing, so "a/../b" and
 * "b" differ while "a//b/" and "a/b" are equal. An empty result is spelled ".".
 */
#include "policy/paths.hpp"

#include <vector>

namespace policy {
namespace {

// The kinds in their sort order.
enum class Kind { root, current, parent, name };

// Equality ignores the text except for names.
struct Component {
    Kind kind;
    std::string_view text;  // the name, for Kind::name

    bool operator==(const Component& other) const {
        return kind == other.kind && (kind != Kind::name || text == other.text);
    }
};

// Splits at slashes: repeated slashes count as one, a trailing slash adds
// nothing, "." is kept only as the first component of a relative path.
std::vector<Component> components(std::string_view path) {
    // Component texts are views into `path`, so the result must not outlive the string they point
    // into.
    std::vector<Component> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back({Kind::root, {}});
        i = 1;
    }
    bool first = true;
    // `<=` runs one more pass after a trailing slash, with an empty piece. "/" gives [root];
    // "a/./b" drops the middle "."; "./a" keeps [current, a]; "/./a" drops the "." because root is
    // already pushed; "" gives an empty list.
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(i, slash - i);
        if (piece == ".") {
            if (first && out.empty()) out.push_back({Kind::current, {}});
        } else if (piece == "..") {
            out.push_back({Kind::parent, {}});
        } else if (!piece.empty()) {
            out.push_back({Kind::name, piece});
        }
        if (!piece.empty()) first = false;
        i = slash + 1;
    }
    return out;
}

// A root component resets the output to "/" and suppresses the next slash. [root, a, b] gives
// "/a/b", [parent, parent, x] gives "../../x", and an empty list gives "".
std::string join_components(const std::vector<Component>& parts, std::size_t from = 0) {
    std::string out;
    bool need_slash = false;
    for (std::size_t i = from; i < parts.size(); ++i) {
        const Component& c = parts[i];
        if (c.kind == Kind::root) {
            out = "/";
            need_slash = false;
            continue;
        }
        if (need_slash) out.push_back('/');
        out.append(c.kind == Kind::current ? std::string_view(".")
                   : c.kind == Kind::parent ? std::string_view("..")
                                            : c.text);
        need_slash = true;
    }
    return out;
}

// "." is always dropped. ".." removes a preceding name, vanishes right after root ("/.." gives
// "/"), and is kept otherwise. "../a/../.." traces as push "..", push a, pop a, then push ".."
// again, giving "../..".
std::vector<Component> normalized_components(std::string_view path) {
    std::vector<Component> out;
    for (const Component& c : components(path)) {
        switch (c.kind) {
            case Kind::root:
                out.push_back(c);
                break;
            case Kind::current:
                break;
            case Kind::name:
                out.push_back(c);
                break;
            case Kind::parent:
                if (!out.empty() && out.back().kind == Kind::name) {
                    out.pop_back();
                } else if (out.empty() || out.back().kind != Kind::root) {
                    out.push_back(c);
                }
                break;
        }
    }
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::string normalize_path(std::string_view path) {
    const std::string joined = join_components(normalized_components(path));
    // "", "." and "a/.." all join to empty and come back as ".".
    return joined.empty() ? std::string(".") : joined;
}

// A path is within a base when the base's components are a leading run of its own, after
// normalizing both. "/x/y/../z" is within "/x", "/x" is within "/x", and "/xy" is not within "/x"
// because names compare whole. A relative path is never within an absolute one.
bool path_within(std::string_view path, std::string_view base) {
    const std::string p = normalize_path(path);
    const std::string b = normalize_path(base);
    if (is_absolute(p) != is_absolute(b)) return false;
    const auto pc = components(p);
    const auto bc = components(b);
    if (bc.size() > pc.size()) return false;
    for (std::size_t i = 0; i < bc.size(); ++i)
        if (!(bc[i] == pc[i])) return false;
    return true;
}

// Climbs one ".." for each base component past the common prefix, then appends the target's
// remainder. For target "/a/b/c" and base "/a/d", the common prefix is [root, a], which gives
// "../b/c".
std::string relative_path(std::string_view target, std::string_view base) {
    const std::string t = normalize_path(target);
    const std::string b = normalize_path(base);
    const auto tc = components(t);
    const auto bc = components(b);
    std::size_t common = 0;
    while (common < tc.size() && common < bc.size() && tc[common] == bc[common]) ++common;
    std::vector<Component> out(bc.size() - common, Component{Kind::parent, {}});
    out.insert(out.end(), tc.begin() + static_cast<std::ptrdiff_t>(common), tc.end());
    const std::string joined = join_components(out);
    return joined.empty() ? std::string(".") : joined;
}

// This is lexical only: ".", "./" and ".//" count, but "a/.." does not.
bool is_current_dir(std::string_view path) { return paths_equal(path, "."); }

bool paths_equal(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

// At the first differing position, kinds order as root < current < parent < name, and names
// compare bytewise. Otherwise the shorter list sorts first, so absolute paths sort before relative
// ones and "a" sorts before "a/b".
int compare_paths(std::string_view a, std::string_view b) {
    const auto ac = components(a);
    const auto bc = components(b);
    for (std::size_t i = 0; i < ac.size() && i < bc.size(); ++i) {
        if (ac[i].kind != bc[i].kind) return ac[i].kind < bc[i].kind ? -1 : 1;
        if (ac[i].kind == Kind::name) {
            const int c = ac[i].text.compare(bc[i].text);
            if (c != 0) return c < 0 ? -1 : 1;
        }
    }
    if (ac.size() == bc.size()) return 0;
    return ac.size() < bc.size() ? -1 : 1;
}

// An empty or "." rest returns the base, and an absolute rest replaces it. Otherwise one slash is
// added when the base lacks one, so ("/x", "y") and ("/x/", "y") both give "/x/y".
std::string join_path(std::string_view base, std::string_view rest) {
    if (rest.empty() || is_current_dir(rest)) return std::string(base);
    if (is_absolute(rest)) return std::string(rest);
    std::string out(base);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rest);
    return out;
}

}  // namespace policy
