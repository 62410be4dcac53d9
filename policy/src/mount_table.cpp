#include "policy/mount_table.hpp"

#include "support/file.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

constexpr std::string_view k_separator = " - ";

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> pieces;
    for (;;) {
        const std::size_t comma = text.find(',');
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        text.remove_prefix(comma + 1);
    }
}

void parse_line(std::string_view line, std::vector<MountEntry>& out) {
    if (support::trim(line).empty()) return;
    const std::size_t separator = line.find(k_separator);
    if (separator == std::string_view::npos) return;
    const auto left = support::split_white_space(line.substr(0, separator));
    const auto right = support::split_white_space(line.substr(separator + k_separator.size()));
    if (left.size() < 6 || right.size() < 2) return;
    MountEntry entry;
    entry.major_minor = std::string(left[2]);
    entry.root = unescape_mount_field(left[3]);
    entry.mount_point = unescape_mount_field(left[4]);
    entry.options = split_commas(left[5]);
    entry.optional_fields.assign(left.begin() + 6, left.end());
    entry.fs_type = std::string(right[0]);
    entry.source = unescape_mount_field(right[1]);
    out.push_back(std::move(entry));
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    std::size_t i = 0;
    while (i < field.size()) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
            is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
            const char32_t value = static_cast<char32_t>((field[i + 1] - '0') * 64 +
                                                         (field[i + 2] - '0') * 8 +
                                                         (field[i + 3] - '0'));
            support::append_code_point(out, value);
            i += 4;
        } else {
            // Bytes are copied one at a time, so a multi-byte character is
            // copied whole: none of its bytes is a backslash.
            out.push_back(field[i]);
            ++i;
        }
    }
    return out;
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        parse_line(line, entries);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return entries;
}

support::Result<std::vector<MountEntry>, support::OsError> read_mount_table(
    const std::string& path) {
    TRY_ASSIGN(const std::string bytes, support::read_file(path));
    return parse_mount_table(support::decode_utf8_lossy(bytes));
}

}  // namespace policy
