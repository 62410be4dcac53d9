#include "policy/mount_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "support/file.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

constexpr std::string_view k_separator = " - ";
constexpr std::size_t k_fixed_fields = 6;  // mount ID .. per-mount options

// The kernel writes one space between fields and escapes space, tab, line feed
// and backslash inside a field (\040, \011, \012, \134), so runs of spaces and
// tabs are the only field boundaries. Any other white space (carriage return,
// vertical tab, no-break space, ...) can stand raw in a path, and names below
// an export are chosen by the agent: splitting there would let a crafted
// directory name forge fields such as a mount point or "idmapped".
bool is_field_separator(char c) {
    return c == ' ' || c == '\t';
}

// The successive fields of one half of a line, without copying. Fields end at
// spaces, found with memchr; a tab is looked for once and again only after the
// cursor has passed it, as the kernel never writes one.
class FieldCursor {
public:
    explicit FieldCursor(std::string_view text) : text_(text), tab_(text.find('\t')) {}

    // The next field, or an empty view when none is left.
    std::string_view next() {
        while (position_ < text_.size() && is_field_separator(text_[position_]))
            ++position_;
        if (position_ >= text_.size()) return {};
        if (tab_ < position_) tab_ = text_.find('\t', position_);
        const std::size_t end = std::min(text_.find(' ', position_), tab_);  // npos is largest
        const std::string_view field = text_.substr(position_, end - position_);
        position_ += field.size();
        return field;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t tab_;  // the first tab at or after position_, or npos
};

// Eight bytes at a time: no byte has its high bit set.
bool is_ascii(std::string_view bytes) {
    constexpr std::uint64_t k_high_bits = 0x8080808080808080;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + sizeof seen <= bytes.size(); i += sizeof seen) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        seen |= word;
    }
    for (; i < bytes.size(); ++i)
        seen |= static_cast<unsigned char>(bytes[i]);
    return (seen & k_high_bits) == 0;
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

// The first " - " of the line, found through its hyphen: a line has far fewer
// hyphens than spaces.
std::size_t find_separator(std::string_view line) {
    for (std::size_t dash = line.find('-', 1); dash != std::string_view::npos;
         dash = line.find('-', dash + 1)) {
        if (dash + 1 >= line.size()) break;
        if (line[dash - 1] == ' ' && line[dash + 1] == ' ') return dash - 1;
    }
    return std::string_view::npos;
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> pieces;
    pieces.reserve(1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')));
    for (;;) {
        const std::size_t comma = text.find(',');
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        text.remove_prefix(comma + 1);
    }
}

// An upper bound of the number of entries.
std::size_t count_lines(std::string_view text) {
    std::size_t lines = 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1))
        ++lines;
    return lines;
}

// Appends the entry of one line, unless the line cannot be used. A blank line
// needs no test of its own: it holds no separator.
void parse_line(std::string_view line, std::vector<MountEntry>& out) {
    const std::size_t separator = find_separator(line);
    if (separator == std::string_view::npos) return;
    FieldCursor left(line.substr(0, separator));
    std::array<std::string_view, k_fixed_fields> fixed;
    for (std::string_view& field : fixed) {
        field = left.next();
        if (field.empty()) return;
    }
    FieldCursor right(line.substr(separator + k_separator.size()));
    const std::string_view fs_type = right.next();
    const std::string_view source = right.next();
    if (source.empty()) return;

    MountEntry& entry = out.emplace_back();
    entry.mount_id = std::string(fixed[0]);
    entry.major_minor = std::string(fixed[2]);
    entry.root = unescape_mount_field(fixed[3]);
    entry.mount_point = unescape_mount_field(fixed[4]);
    entry.options = split_commas(fixed[5]);
    FieldCursor counter = left;
    std::size_t optional_count = 0;
    while (!counter.next().empty())
        ++optional_count;
    entry.optional_fields.reserve(optional_count);
    for (std::string_view field = left.next(); !field.empty(); field = left.next())
        entry.optional_fields.emplace_back(field);
    entry.fs_type = std::string(fs_type);
    entry.source = unescape_mount_field(source);
}

// The entries of read_mount_table from the bytes of the file.
std::vector<MountEntry> parse_as_text(const std::string& bytes) {
    // Mount tables are nearly always pure ASCII, which needs no decoding.
    if (is_ascii(bytes)) return parse_mount_table(bytes);
    return parse_mount_table(support::decode_utf8_lossy(bytes));
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::size_t i = field.find('\\');
    if (i == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size());
    out.append(field.substr(0, i));
    while (i < field.size()) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
            is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
            const char32_t value = static_cast<char32_t>(
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            // 0 to 511: always a scalar value; 128 and above become two bytes.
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
    entries.reserve(count_lines(text));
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
    TRY_ASSIGN(std::string bytes, support::read_file(path));
    return parse_as_text(bytes);
}

support::Result<MountTableForms, support::OsError> read_mount_table_forms(const std::string& path) {
    TRY_ASSIGN(std::string bytes, support::read_file(path));
    MountTableForms forms;
    forms.text = parse_as_text(bytes);
    forms.bytes_are_text = is_ascii(bytes);
    if (!forms.bytes_are_text) forms.bytes = parse_mount_table(bytes);
    return forms;
}

support::Result<std::vector<MountEntry>, support::OsError> read_mount_table_bytes(
    const std::string& path) {
    TRY_ASSIGN(std::string bytes, support::read_file(path));
    // The parser copies bytes one at a time and splits only at ASCII spaces,
    // tabs and line feeds, so bytes that are not UTF-8 pass through as they are.
    return parse_mount_table(bytes);
}

}  // namespace policy
