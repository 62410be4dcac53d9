/*
 * Tests the mountinfo reader: parse_mount_table splits text into MountEntry values and skips lines
 * it cannot use, unescape_mount_field decodes octal escapes into valid UTF-8, and the read
 * functions load a file, replace invalid UTF-8 and report read errors. Expected entries are
 * written with seven fields and compared after without_mount_ids clears the id, which MountIds
 * checks on its own. PrintTo makes gtest failure output show every field.
 */
#include "policy/mount_table.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "support/utf8.hpp"

namespace policy {

// Readable failure output.
void PrintTo(const MountEntry& e, std::ostream* os) {
    // Pieces are joined with | and no quoting, so empty pieces stay visible: {"", "rw"} prints
    // [|rw].
    const auto list = [os](const std::vector<std::string>& items) {
        *os << "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            *os << (i ? "|" : "") << items[i];
        *os << "]";
    };
    *os << "{" << e.major_minor << " root=" << e.root << " mp=" << e.mount_point << " opts=";
    list(e.options);
    *os << " opt=";
    list(e.optional_fields);
    *os << " fs=" << e.fs_type << " src=" << e.source << "}";
}

}  // namespace policy

namespace {

using harness::TempDir;
using policy::MountEntry;
using policy::parse_mount_table;

// The entries with their mount ids left out, for the tables below, which
// spell out the other fields; MountIds checks the ids.
std::vector<MountEntry> without_mount_ids(std::vector<MountEntry> entries) {
    // Clearing the id lets parsed entries compare equal to expected ones built without it.
    for (MountEntry& entry : entries)
        entry.mount_id.clear();
    return entries;
}

// The id is the first field kept as text; the second field, the parent id (1 and 21 here), is not
// what it holds.
TEST(MountIds, TheFirstFieldAsIs) {
    const auto entries = parse_mount_table(
        "21 1 0:20 / /proc rw - proc proc rw\n"
        "612 21 8:1 /u/app /c/app rw,idmapped - ext4 /dev/sda1 rw\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mount_id, "21");
    EXPECT_EQ(entries[1].mount_id, "612");
}
using policy::unescape_mount_field;

// UTF-8 bytes of U+FFFD, the replacement character.
constexpr char k_fffd[] = "\xEF\xBF\xBD";

// The /home line of a typical desktop, and its entry.
constexpr char k_home_line[] =
    "29 1 259:2 / /home rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro";

MountEntry home_entry() {
    // The super options rw,errors=remount-ro after the source have no field in the entry.
    return {"259:2", "/", "/home", {"rw", "relatime"}, {"shared:1"}, "ext4", "/dev/nvme0n1p2"};
}

struct ParseCase {
    const char* label;
    std::string text;
    std::vector<MountEntry> expected;
};

TEST(ParseMountTable, BuildsEntriesFromUsableLinesOnly) {
    const std::string home = k_home_line;
    // Six fields must come before the separator (id, parent, device, root, mount point, options),
    // and a fs type and source after it, while super options may be missing. The separator is the
    // first lone hyphen field, so in rw - tmpfs - rw the second hyphen becomes the source. Options
    // split on commas keep empty pieces, and escapes are decoded in root, mount point and source
    // but left alone in options and fs type.
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"blank lines only", "\n   \n\t\r\n\n", {}},
        {"unicode white space only", "\xC2\xA0\xE3\x80\x80\n", {}},
        {"one line with line feed", home + "\n", {home_entry()}},
        {"final line without line feed", "\n" + home, {home_entry()}},
        {"crlf like lf", home + "\r\n" + home + "\r\n", {home_entry(), home_entry()}},
        {"crlf after the source field",
         "36 35 98:0 / /m rw - ext3 /dev/root\r\n",
         {{"98:0", "/", "/m", {"rw"}, {}, "ext3", "/dev/root"}}},
        {"blank lines between entries",
         home + "\n\n  \n" + home + "\n",
         {home_entry(), home_entry()}},
        {"exactly six fields before separator",
         "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw,errors=continue\n",
         {{"98:0", "/mnt1", "/mnt2", {"rw", "noatime"}, {}, "ext3", "/dev/root"}}},
        {"five fields before separator", "36 35 98:0 /mnt2 rw,noatime - ext3 /dev/root rw\n", {}},
        {"one field after separator", "36 35 98:0 / /mnt2 rw - ext3\n", {}},
        {"nothing after separator", "36 35 98:0 / /mnt2 rw - \n", {}},
        {"super options missing",
         "36 35 98:0 / /mnt2 rw - ext3 /dev/root\n",
         {{"98:0", "/", "/mnt2", {"rw"}, {}, "ext3", "/dev/root"}}},
        {"no separator", "36 35 98:0 / /mnt2 rw ext3 /dev/root rw\n", {}},
        {"hyphen without spaces is no separator", "36 35 98:0 / /mnt2 rw -ext3 /dev/root rw\n", {}},
        {"first separator splits",
         "36 35 98:0 / /mnt2 rw - tmpfs - rw\n",
         {{"98:0", "/", "/mnt2", {"rw"}, {}, "tmpfs", "-"}}},
        {"optional fields kept in order",
         "40 29 0:45 /x /y rw shared:7 master:3 propagate_from:2 unbindable - tmpfs none rw\n",
         {{"0:45",
           "/x",
           "/y",
           {"rw"},
           {"shared:7", "master:3", "propagate_from:2", "unbindable"},
           "tmpfs",
           "none"}}},
        {"idmapped bind mount options",
         "812 29 259:2 /u/proj /var/lib/opencode-agent/coding/proj "
         "rw,nosuid,nodev,relatime,idmapped shared:1 - ext4 /dev/nvme0n1p2 rw\n",
         {{"259:2",
           "/u/proj",
           "/var/lib/opencode-agent/coding/proj",
           {"rw", "nosuid", "nodev", "relatime", "idmapped"},
           {"shared:1"},
           "ext4",
           "/dev/nvme0n1p2"}}},
        {"options ending in a comma",
         "1 0 0:1 / /m rw,nosuid, - tmpfs t rw\n",
         {{"0:1", "/", "/m", {"rw", "nosuid", ""}, {}, "tmpfs", "t"}}},
        {"empty option pieces kept",
         "1 0 0:1 / /m ,rw,,x - tmpfs t rw\n",
         {{"0:1", "/", "/m", {"", "rw", "", "x"}, {}, "tmpfs", "t"}}},
        {"escapes in root mount point and source, not options",
         "1 0 0:1 /a\\040b /m\\011n\\012o rw,x\\040y - fuse.s\\040x s\\134rc rw\n",
         {{"0:1", "/a b", "/m\tn\no", {"rw", "x\\040y"}, {}, "fuse.s\\040x", "s\\rc"}}},
        {"runs of spaces and tabs separate",
         "  1\t0  0:1 \t/ /m rw  -  tmpfs\t t  \n",
         {{"0:1", "/", "/m", {"rw"}, {}, "tmpfs", "t"}}},
        // Only spaces and tabs separate fields: the kernel leaves other white
        // space raw inside a path, so it belongs to the field.
        {"no-break spaces stay inside a path",
         "1 0 0:1 /r\xC2\xA0/var/x\xC2\xA0idmapped /m rw - tmpfs t rw\n",
         {{"0:1", "/r\xC2\xA0/var/x\xC2\xA0idmapped", "/m", {"rw"}, {}, "tmpfs", "t"}}},
        {"carriage return inside a line stays",
         "1 0 0:1 /a\rb /m rw - tmpfs t rw\n",
         {{"0:1", "/a\rb", "/m", {"rw"}, {}, "tmpfs", "t"}}},
        {"bad lines skipped, others kept in order",
         "garbage\n" + home + "\n1 2 3\n36 35 98:0 / /z rw - ext3 /dev/z\n- -\n",
         {home_entry(), {"98:0", "/", "/z", {"rw"}, {}, "ext3", "/dev/z"}}},
        {"replacement characters kept",
         std::string("1 0 0:1 / /m") + k_fffd + "x rw - tmpfs t rw\n",
         {{"0:1", "/", std::string("/m") + k_fffd + "x", {"rw"}, {}, "tmpfs", "t"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(without_mount_ids(parse_mount_table(c.text)), c.expected) << c.label;
}

struct UnescapeCase {
    const char* label;
    std::string field;
    std::string expected;
};

// Only a backslash followed by three octal digits is decoded, and its value is written as a UTF-8
// code point: \377 = 255 gives U+00FF as C3 BF, \777 = 511 gives U+01FF. With two backslashes then
// 134, the first backslash is followed by \13, not three digits, so it is copied, and the second
// decodes 134 = 92 to a backslash.
TEST(UnescapeMountField, DecodesCompleteOctalEscapesOnly) {
    const std::vector<UnescapeCase> cases = {
        {"empty", "", ""},
        {"nothing to do", "/home/u/proj", "/home/u/proj"},
        {"space", "/a\\040b", "/a b"},
        {"tab line feed backslash", "\\011\\012\\134", "\t\n\\"},
        {"escape at the very end", "/a\\040", "/a "},
        {"escape at the very start", "\\040a", " a"},
        {"digits after an escape stay", "\\0401", " 1"},
        {"two backslashes then 134", "\\\\134", "\\\\"},
        {"cut short by two digits", "/a\\04", "/a\\04"},
        {"cut short by one digit", "/a\\0", "/a\\0"},
        {"lone backslash at end", "/a\\", "/a\\"},
        {"non-octal digit", "\\08x", "\\08x"},
        {"non-octal character", "\\x41", "\\x41"},
        {"escape after a failed one", "\\\\040", "\\ "},
        {"octal 377 is U+00FF", "\\377", "\xC3\xBF"},
        {"octal 200 is U+0080", "\\200", "\xC2\x80"},
        {"octal 777 is U+01FF", "\\777", "\xC7\xBF"},
        {"octal 177", "\\177", "\x7F"},
        {"octal 000 is NUL", "a\\000b", std::string("a\0b", 3)},
        {"multi-byte characters copied whole", "\xC3\xA9\\040\xF0\x9F\x98\x80",
         "\xC3\xA9 \xF0\x9F\x98\x80"},
        {"replacement character copied", std::string(k_fffd) + "\\134", std::string(k_fffd) + "\\"},
    };
    for (const auto& c : cases) {
        const std::string out = unescape_mount_field(c.field);
        EXPECT_EQ(out, c.expected) << c.label;
        // Every output must be valid UTF-8, which is why octal 200 becomes U+0080 as two bytes
        // rather than a lone 0x80 byte.
        EXPECT_TRUE(support::is_valid_utf8(out)) << c.label;
    }
}

// Each invalid sequence becomes one U+FFFD: FF and FE give two, the cut-short C3 ending the mount
// point gives one, and the stray 80 in the source gives one; the entry itself is kept, and the
// CRLF ending still parses.
TEST(ReadMountTable, ReplacesInvalidUtf8AndKeepsTheEntry) {
    const TempDir dir;
    const std::string path = dir.write_file(
        "mountinfo",
        "29 1 259:2 / /home rw - ext4 /dev/sda2 rw\n"
        "30 29 259:2 /u/p\xFF\xFEq /srv/p\xC3 rw,idmapped - ext4 /dev/sda\x80 rw\r\n");
    const auto table = policy::read_mount_table(path);
    ASSERT_TRUE(table.ok()) << table.error().message();
    const std::vector<MountEntry> expected = {
        {"259:2", "/", "/home", {"rw"}, {}, "ext4", "/dev/sda2"},
        {"259:2",
         std::string("/u/p") + k_fffd + k_fffd + "q",
         std::string("/srv/p") + k_fffd,
         {"rw", "idmapped"},
         {},
         "ext4",
         std::string("/dev/sda") + k_fffd},
    };
    EXPECT_EQ(without_mount_ids(*table), expected);
}

// One read yields both forms: text must equal what read_mount_table gives and raw() what
// read_mount_table_bytes gives, checked on valid and on invalid UTF-8 input.
TEST(ReadMountTableForms, GivesBothReadingsOfOneRead) {
    const TempDir dir;
    for (const std::string& text : {
             std::string("29 1 259:2 / /home rw - ext4 /dev/sda2 rw\n"),
             std::string(
                 "29 1 259:2 / /home rw - ext4 /dev/sda2 rw\n"
                 "30 29 259:2 /u/p\xFF\xFEq /srv/p\xC3 rw,idmapped - ext4 /dev/sda\x80 rw\n"),
         }) {
        const std::string path = dir.write_file("mountinfo", text);
        const auto forms = policy::read_mount_table_forms(path);
        ASSERT_TRUE(forms.ok()) << forms.error().message();
        EXPECT_EQ(forms->text, *policy::read_mount_table(path));
        EXPECT_EQ(forms->raw(), *policy::read_mount_table_bytes(path));
    }
}

TEST(ReadMountTable, EmptyFileGivesNoEntries) {
    const TempDir dir;
    const auto table = policy::read_mount_table(dir.write_file("mountinfo", ""));
    ASSERT_TRUE(table.ok()) << table.error().message();
    EXPECT_TRUE(table->empty());
}

// Messages are the system error text followed by (os error N); a missing parent directory reports
// the same error as a missing file.
TEST(ReadMountTable, ReturnsTheErrorOfTheRead) {
    const TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir.at("missing"), "No such file or directory (os error 2)"},
        {dir.path(), "Is a directory (os error 21)"},
        {dir.at("missing/mountinfo"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto table = policy::read_mount_table(c.path);
        ASSERT_FALSE(table.ok()) << c.path;
        EXPECT_EQ(table.error().message(), c.message) << c.path;
    }
}

// Reads the running process's own table, which is expected to contain a mount at /.
TEST(ReadMountTable, ReadsTheOwnMountTable) {
    const auto table = policy::read_mount_table(policy::k_self_mountinfo);
    ASSERT_TRUE(table.ok()) << table.error().message();
    bool has_root = false;
    for (const MountEntry& e : *table)
        has_root = has_root || e.mount_point == "/";
    EXPECT_TRUE(has_root);
}

}  // namespace
