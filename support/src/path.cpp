/*
 * Parses, normalizes, compares and relates slash-separated paths purely as text, without touching
 * the file system. ComponentCursor yields root, current, parent and name components as views into
 * its input; normalized_components folds "." and ".." and join_components writes the result back
 * out. NormalForm skips a copy when is_normal_form already holds, and path_within and
 * relative_path work on that form. compare_paths walks two cursors in step without normalizing, so
 * "a//b/" equals "a/b" but "a/../b" does not equal "b".
 */
#include "support/path.hpp"

#include <optional>
#include <vector>

namespace support {
namespace {

// The kinds in their sort order.
enum class Kind { root, current, parent, name };

struct Component {
    Kind kind;
    std::string_view text;  // the name, for Kind::name

    bool operator==(const Component& other) const {
        return kind == other.kind && (kind != Kind::name || text == other.text);
    }
};

// The components of a path, one at a time, without copying: a leading slash is
// the root, repeated slashes count as one, a trailing slash adds nothing, "."
// is kept only as the first component of a relative path.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view path) : rest_(path) {
        if (!rest_.empty() && rest_.front() == '/') pending_root_ = true;
    }

    // The root also clears first_, so "/./a" yields root then a, while "./a/./b" yields current,
    // a, b; ".." is never folded here.
    std::optional<Component> next() {
        if (pending_root_) {
            pending_root_ = false;
            first_ = false;
            return Component{Kind::root, {}};
        }
        for (;;) {
            while (!rest_.empty() && rest_.front() == '/')
                rest_.remove_prefix(1);
            if (rest_.empty()) return std::nullopt;
            const std::size_t slash = rest_.find('/');
            const std::string_view piece = rest_.substr(0, slash);
            rest_.remove_prefix(piece.size());
            const bool first = first_;
            first_ = false;
            if (piece == ".") {
                if (first) return Component{Kind::current, {}};
                continue;
            }
            if (piece == "..") return Component{Kind::parent, {}};
            return Component{Kind::name, piece};
        }
    }

private:
    std::string_view rest_;
    bool pending_root_ = false;
    bool first_ = true;
};

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    ComponentCursor cursor(path);
    while (auto c = cursor.next())
        out.push_back(*c);
    return out;
}

// Root resets the output to "/" with no separator after it. So [root, a, b] gives "/a/b", [parent,
// parent, x] gives "../../x", and an empty list gives an empty string, which callers turn into
// ".".
std::string join_components(const std::vector<Component>& parts) {
    std::string out;
    bool need_slash = false;
    for (const Component& c : parts) {
        if (c.kind == Kind::root) {
            out = "/";
            need_slash = false;
            continue;
        }
        if (need_slash) out.push_back('/');
        out.append(c.kind == Kind::current  ? std::string_view(".")
                   : c.kind == Kind::parent ? std::string_view("..")
                                            : c.text);
        need_slash = true;
    }
    return out;
}

// ".." removes a preceding name, is dropped right after the root, and is otherwise kept. So
// "a/../../b" becomes [.., b] and "/../a" becomes [root, a].
std::vector<Component> normalized_components(std::string_view path) {
    std::vector<Component> out;
    for (const Component& c : components(path)) {
        switch (c.kind) {
            case Kind::root:
            case Kind::name:
                out.push_back(c);
                break;
            case Kind::current:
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

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// The names of a path: empty pieces and "." pieces dropped.
std::vector<std::string_view> names(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // The loop runs once past the last slash so the final piece is seen; "a/b/" gives a, b and ""
    // gives nothing.
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(i, slash - i);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        i = slash + 1;
    }
    return out;
}

// Either a view of a path that is in normal form already or its normal form;
// saves the copy in the common case. Not copyable: the view may point into the
// object itself.
class NormalForm {
public:
    // Normal input is viewed in place and must outlive this object; otherwise the view points at
    // storage_. Deleting the copy operations also suppresses moves, so view_ is never left
    // pointing into another object's buffer.
    explicit NormalForm(std::string_view path) {
        if (is_normal_form(path)) {
            view_ = path;
        } else {
            storage_ = normalize_path(path);
            view_ = storage_;
        }
    }
    NormalForm(const NormalForm&) = delete;
    NormalForm& operator=(const NormalForm&) = delete;

    std::string_view view() const { return view_; }

private:
    std::string storage_;
    std::string_view view_;
};

}  // namespace

// Only "/" and "." may end in a slash or be a lone "."; otherwise no piece may be empty or ".",
// and ".." may only lead a relative path. So "../../a" and "/a/b" are normal, while "a/..", "/..",
// "./a" and "//a" are not.
bool is_normal_form(std::string_view path) {
    if (path == "/" || path == ".") return true;
    if (path.empty() || path.back() == '/') return false;
    std::string_view rest = path;
    if (rest.front() == '/') rest.remove_prefix(1);
    bool names_started = false;  // ".." may only lead a relative path
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece == ".") return false;
        if (piece == "..") {
            if (names_started || is_absolute(path)) return false;
        } else {
            names_started = true;
        }
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

std::string normalize_path(std::string_view path) {
    if (is_normal_form(path)) return std::string(path);
    const std::string joined = join_components(normalized_components(path));
    return joined.empty() ? std::string(".") : joined;
}

// Both arguments must already be in normal form; the test is on text alone. An absolute path is
// never within a relative base or the reverse, and "/" contains every absolute path.
bool normal_path_within(std::string_view path, std::string_view base) {
    if (is_absolute(path) != is_absolute(base)) return false;
    if (base == "/") return true;
    // Whole components: /a/bc is not within /a/b.
    return path.substr(0, base.size()) == base &&
           (path.size() == base.size() || path[base.size()] == '/');
}

bool path_within(std::string_view path, std::string_view base) {
    const NormalForm p(path);
    const NormalForm b(base);
    return normal_path_within(p.view(), b.view());
}

// Leading components shared by both normal forms are skipped, each remaining base component
// becomes "..", and the rest of the target follows. Target "/a/b/c" with base "/a/d" shares root
// and a, giving "../b/c"; identical paths give ".".
std::string relative_path(std::string_view target, std::string_view base) {
    const NormalForm t(target);
    const NormalForm b(base);
    const auto tc = components(t.view());
    const auto bc = components(b.view());
    std::size_t common = 0;
    while (common < tc.size() && common < bc.size() && tc[common] == bc[common])
        ++common;
    std::vector<Component> out(bc.size() - common, Component{Kind::parent, {}});
    out.insert(out.end(), tc.begin() + static_cast<std::ptrdiff_t>(common), tc.end());
    const std::string joined = join_components(out);
    return joined.empty() ? std::string(".") : joined;
}

bool is_current_dir(std::string_view path) {
    return paths_equal(path, ".");
}

bool paths_equal(std::string_view a, std::string_view b) {
    return compare_paths(a, b) == 0;
}

// Returns -1, 0 or 1. Kinds compare by their enum order, so "/x" sorts before "a"; names compare
// bytewise, and a path that is a prefix of the other sorts first.
int compare_paths(std::string_view a, std::string_view b) {
    ComponentCursor ac(a);
    ComponentCursor bc(b);
    for (;;) {
        const auto x = ac.next();
        const auto y = bc.next();
        if (!x || !y) return x ? 1 : (y ? -1 : 0);  // a prefix sorts first
        if (x->kind != y->kind) return x->kind < y->kind ? -1 : 1;
        if (x->kind == Kind::name) {
            const int c = x->text.compare(y->text);
            if (c != 0) return c < 0 ? -1 : 1;
        }
    }
}

// Joins without normalizing: an absolute rest replaces the base, an empty base yields rest, and a
// slash is added only when the base lacks one, so ("a/", "b") and ("a", "b") both give "a/b".
std::string join_path(std::string_view base, std::string_view rest) {
    if (is_absolute(rest)) return std::string(rest);
    if (base.empty()) return std::string(rest);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out.append(rest);
    return out;
}

// Goes through names, so "a/b/" gives "b" and "a/." gives "a". A path with no names, such as "/",
// or one ending in ".." has no last component.
std::optional<std::string> last_component(std::string_view path) {
    const auto parts = names(path);
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

// Works on the text without normalizing. Trailing slashes go, keeping a lone "/"; "" and "/" have
// no parent, and a path without a slash has the empty string as parent. Slashes before the last
// piece go too, so "/a" gives "/" and "a//b/" gives "a".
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

}  // namespace support
