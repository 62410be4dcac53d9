// The mount table reader on arbitrary bytes: it must never fail or crash, and
// everything it returns must be valid UTF-8 shaped as the kernel's fields are.
// The path operations run on what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "policy/mount_table.hpp"
#include "support/path.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool valid(std::string_view text) {
    return support::is_valid_utf8(text);
}

// A field copied as is: non-empty, no field separator, no line break.
void check_plain_field(std::string_view field) {
    check(!field.empty() && valid(field));
    check(field.find_first_of(" \t\n") == std::string_view::npos);
}

void check_path_operations(const std::string& a, const std::string& b) {
    const std::string na = support::normalize_path(a);
    check(!na.empty() && support::is_normal_form(na) && support::normalize_path(na) == na);
    check(support::path_within(a, a));
    check(support::path_within(a, na) && support::path_within(na, a));
    check(support::compare_paths(a, b) == -support::compare_paths(b, a));
    check(support::paths_equal(a, b) == (support::compare_paths(a, b) == 0));
    const std::string nb = support::normalize_path(b);
    check(support::normal_path_within(na, nb) == support::path_within(a, b));
    if (!na.empty() && na[0] == '/' && !nb.empty() && nb[0] == '/') {
        // Walking from b by the relative path arrives at a.
        const std::string rel = support::relative_path(a, b);
        check(support::normalize_path(support::join_path(nb, rel)) == na);
        // Never upwards from b when a lies within b.
        if (support::path_within(a, b)) check(rel != ".." && rel.rfind("../", 0) != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = support::decode_utf8_lossy(bytes);
    check(valid(text));

    std::size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    const auto entries = policy::parse_mount_table(text);
    check(entries.size() <= lines);
    const std::string* previous = nullptr;
    for (const policy::MountEntry& e : entries) {
        check_plain_field(e.major_minor);
        check_plain_field(e.fs_type);
        for (const auto& field : e.optional_fields)
            check_plain_field(field);
        check(!e.options.empty());
        for (const auto& option : e.options) {
            check(valid(option));
            check(option.find_first_of(" \t\n,") == std::string::npos);
        }
        for (const std::string* unescaped : {&e.root, &e.mount_point, &e.source})
            check(!unescaped->empty() && valid(*unescaped));
        check_path_operations(e.mount_point, previous ? *previous : e.root);
        previous = &e.mount_point;
    }

    const std::string field = policy::unescape_mount_field(text);
    check(valid(field));
    check(field.size() <= text.size());
    if (text.find('\\') == std::string::npos) check(field == text);
    return 0;
}
