/*
 * Reads /proc/self/mountinfo as text and parses it into mount point lines. It then answers whether
 * a path is a mount point, whether a mount shows a directory, and whether the topmost mount at a
 * path is idmapped. Mount points are decoded to raw bytes, while option and optional-field labels
 * stay as written. Every query rereads the file, and an unreadable file makes those queries answer
 * false.
 */
#include "cli/mount_points.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "support/file.hpp"
#include "support/path.hpp"
#include "support/text.hpp"

namespace cli {
namespace {

constexpr std::string_view k_mountinfo = "/proc/self/mountinfo";
constexpr std::string_view k_idmapped = "idmapped";

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

// The kernel writes a backslash and three octal digits for bytes such as a space, so "a\040b"
// becomes "a b" (4*8+0 = 32). Larger values wrap, so \777 gives 511 % 256 = 255, and a backslash
// without three octal digits is copied as is.
std::string unescape_to_bytes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out.push_back(static_cast<char>(value % 256));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountPointLine> parse_mount_points(std::string_view table) {
    std::vector<MountPointLine> out;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Fields are split on single spaces: index 4 is the mount point, index 5 the
        // comma-separated options, and the fields from 6 up to the "-" separator are optional
        // fields. Example: "25 1 0:30 / /srv/code/web rw,relatime shared:5 - ext4 dev rw" gives
        // /srv/code/web with labels rw, relatime and shared:5.
        const auto fields = support::split(line, ' ');
        // Lines with fewer than five fields are skipped, blank ones included.
        if (fields.size() < 5) continue;
        MountPointLine entry;
        entry.mount_point = unescape_to_bytes(fields[4]);
        if (fields.size() > 5) {
            for (const std::string_view option : support::split(fields[5], ','))
                entry.labels.emplace_back(option);
            for (std::size_t i = 6; i < fields.size() && fields[i] != "-"; ++i)
                entry.labels.emplace_back(fields[i]);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::vector<MountPointLine>> read_mount_points() {
    auto bytes = support::read_file(std::string(k_mountinfo));
    if (!bytes) return std::nullopt;
    return parse_mount_points(*bytes);
}

bool is_mount_point(std::string_view path) {
    const auto lines = read_mount_points();
    if (!lines) return false;
    return std::any_of(lines->begin(), lines->end(), [&](const MountPointLine& line) {
        return support::paths_equal(line.mount_point, path);
    });
}

bool is_export_of(std::string_view mount_point, std::string_view host_directory) {
    return is_mount_point(mount_point) && same_directory(mount_point, host_directory);
}

bool same_directory(std::string_view mount_point, std::string_view host_directory) {
    struct stat a;
    struct stat b;
    if (::stat(std::string(mount_point).c_str(), &a) != 0) return false;
    if (::stat(std::string(host_directory).c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_idmapped_mount(std::string_view path) {
    const auto lines = read_mount_points();
    if (!lines) return false;
    // Mounts stacked on one point are listed bottom first; the last one is what
    // the path shows.
    const auto top = std::find_if(lines->rbegin(), lines->rend(), [&](const MountPointLine& line) {
        return support::paths_equal(line.mount_point, path);
    });
    if (top == lines->rend()) return false;
    return std::find(top->labels.begin(), top->labels.end(), k_idmapped) != top->labels.end();
}

}  // namespace cli
