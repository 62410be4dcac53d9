// The pure judgements of `quarro doctor`: what the facts it gathered mean.
#include <fmt/format.h>
#include <linux/magic.h>

#include <cctype>
#include <cstdio>

#include "cli/doctor.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// Removes the leading sudoers tags ("NOPASSWD: ", "SETENV: ", ...) of one
// command of a listing, noting the password tags.
std::string_view strip_tags(std::string_view item, std::optional<bool>& no_password) {
    // A tag is a run of upper-case letters or underscores followed directly by a colon. The loop
    // peels tags off until the item no longer starts with one. "NOPASSWD: SETENV: /usr/bin/x" sets
    // no_password to true and returns "/usr/bin/x". A later PASSWD tag overrides an earlier
    // NOPASSWD.
    for (;;) {
        std::size_t end = 0;
        while (end < item.size() &&
               (std::isupper(static_cast<unsigned char>(item[end])) != 0 || item[end] == '_'))
            ++end;
        if (end == 0 || end >= item.size() || item[end] != ':') return item;
        const std::string_view tag = item.substr(0, end);
        if (tag == "NOPASSWD") no_password = true;
        if (tag == "PASSWD") no_password = false;
        item = support::trim(item.substr(end + 1));
    }
}

// Whether one command of a listing covers `program step ...`.
bool covers(std::string_view command, std::string_view program, std::string_view step) {
    // A command covers the step when it is ALL, names the program with no arguments, or names it
    // with the step or * as its first argument. With program /usr/bin/x and step s, "/usr/bin/x s
    // *" and "/usr/bin/x *" match, while "/usr/bin/x t" does not.
    if (command == "ALL") return true;
    const std::size_t space = command.find(' ');
    if (command.substr(0, space) != program) return false;
    if (space == std::string_view::npos) return true;  // any arguments
    const std::string_view args = support::trim(command.substr(space + 1));
    const std::string_view first = args.substr(0, args.find(' '));
    return first == step || first == "*";
}

}  // namespace

CheckResult judge_agent_server(const ServerAnswers& answers, std::string_view url,
                               std::string_view service) {
    const std::string where(url);
    const std::string start = "sudo systemctl restart " + std::string(service);
    // The cases go from worst to mildest: no answer, a wrong answer with the password, an answer
    // without any password, then anything but 401 without it.
    if (answers.with_password == 0)
        return {"agent server", CheckStatus::fail, "no answer at " + where, start};
    if (answers.with_password != 200)
        return {"agent server", CheckStatus::fail,
                "answers " + std::to_string(answers.with_password) + " at " + where +
                    " with the sidecar's password",
                "restart the agent server so that it and its sidecar agree: " + start};
    if (answers.without_password == 200)
        return {"agent server", CheckStatus::fail,
                "the agent server has no password: it answers without one at " + where,
                "set OPENCODE_SERVER_PASSWORD for the agent server's service, then: " + start};
    if (answers.without_password != 401)
        return {"agent server", CheckStatus::warn,
                "answers " + std::to_string(answers.without_password) +
                    " without the password (401 expected) at " + where,
                "check that the agent server's service sets OPENCODE_SERVER_PASSWORD"};
    return {"agent server", CheckStatus::ok, "answers at " + where + " and demands the password",
            ""};
}

SudoVerdict judge_sudo_step(std::string_view listing, std::string_view program,
                            std::string_view step, bool allowed) {
    // Only lines that start with "(" are read. The text after ")" is split at commas into
    // commands. The last covering command decides: "(root) NOPASSWD: /usr/bin/x" followed by
    // "(root) /usr/bin/x" ends as asks_password.
    if (!allowed) return SudoVerdict::not_allowed;
    std::optional<bool> last;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = support::trim(listing.substr(0, end));
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        if (line.empty() || line.front() != '(') continue;
        const std::size_t close = line.find(')');
        if (close == std::string_view::npos) continue;
        line = line.substr(close + 1);
        // no_password lives across the comma-separated commands of one line, so a tag carries on
        // to the later commands of that line until another tag changes it.
        std::optional<bool> no_password;
        while (!line.empty()) {
            const std::size_t comma = line.find(',');
            const std::string_view item = support::trim(line.substr(0, comma));
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
            const std::string_view command = strip_tags(item, no_password);
            if (covers(command, program, step)) last = no_password.value_or(false);
        }
    }
    // When no command covers the step, last stays empty and the verdict is asks_password as well.
    return last.value_or(false) ? SudoVerdict::without_password : SudoVerdict::asks_password;
}

// Maps a statfs magic number to the kernel version, as (major, minor), from which this code takes
// idmapped mounts to work on that file system. Unknown types give nullopt.
std::optional<std::pair<int, int>> idmap_support_since(long fs_type) {
    switch (fs_type) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case MSDOS_SUPER_MAGIC:
            return std::pair{5, 12};
        case BTRFS_SUPER_MAGIC:
            return std::pair{5, 15};
        case F2FS_SUPER_MAGIC:
            return std::pair{5, 18};
        case OVERLAYFS_SUPER_MAGIC:
            return std::pair{5, 19};
        case TMPFS_MAGIC:
            return std::pair{6, 3};
        default:
            return std::nullopt;
    }
}

std::string fs_type_name(long fs_type) {
    switch (fs_type) {
        case EXT4_SUPER_MAGIC:
            return "ext2/ext3/ext4";
        case XFS_SUPER_MAGIC:
            return "xfs";
        case MSDOS_SUPER_MAGIC:
            return "fat";
        case BTRFS_SUPER_MAGIC:
            return "btrfs";
        case F2FS_SUPER_MAGIC:
            return "f2fs";
        case OVERLAYFS_SUPER_MAGIC:
            return "overlay";
        case TMPFS_MAGIC:
            return "tmpfs";
        default:
            // Unknown types are shown as their magic number in hexadecimal.
            return fmt::format("0x{:x}", static_cast<unsigned long>(fs_type));
    }
}

std::optional<std::pair<int, int>> kernel_version(std::string_view release) {
    int major = 0;
    int minor = 0;
    // Only major and minor are read, so "6.8.0-generic" gives (6, 8). A release that does not
    // start with two dotted numbers gives nullopt.
    if (std::sscanf(std::string(release).c_str(), "%d.%d", &major, &minor) != 2)
        return std::nullopt;
    return std::pair{major, minor};
}

}  // namespace cli
