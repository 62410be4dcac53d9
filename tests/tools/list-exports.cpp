// list-exports: prints the live exports below a coding root as the shared policy
// library sees them, for the system tests to compare with the real mounts.
//
//   list-exports [--mountinfo FILE] [--require-owner UID] CODING_ROOT
//
// Output: one compact JSON array, members sorted, then a newline:
// [{"host_source":"/home/u/proj","mount_point":"/var/lib/opencode-agent/coding/proj"}]
// host_source is null when none is found. With --require-owner the host source
// of each export is resolved again with the owner check for UID, as the bridge
// does. Exit status: 0, 1 when the mount table cannot be read, 2 for usage.
#include <fmt/format.h>
#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/exports.hpp"
#include "policy/mount_table.hpp"
#include "support/json.hpp"

namespace {

struct Options {
    std::string mountinfo = policy::k_self_mountinfo;
    std::optional<uid_t> required_owner;
    std::string coding_root;
};

std::optional<uid_t> parse_uid(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xfffffffeULL) return std::nullopt;
    return static_cast<uid_t>(value);
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    bool have_root = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--mountinfo" && i + 1 < argc) {
            options.mountinfo = argv[++i];
        } else if (arg == "--require-owner" && i + 1 < argc) {
            options.required_owner = parse_uid(argv[++i]);
            if (!options.required_owner) return std::nullopt;
        } else if (!arg.empty() && arg.front() != '-' && !have_root) {
            options.coding_root = arg;
            have_root = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_root) return std::nullopt;
    return options;
}

// The table entry an export was listed from: the first idmapped entry on its
// mount point, as the listing keeps the first of stacked mounts.
const policy::MountEntry* entry_of(const policy::LiveExport& live,
                                   const std::vector<policy::MountEntry>& entries) {
    for (const auto& entry : entries)
        if (entry.mount_point == live.mount_point && policy::is_idmapped(entry)) return &entry;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs("usage: list-exports [--mountinfo FILE] [--require-owner UID] CODING_ROOT\n",
                   stderr);
        return 2;
    }
    const auto table = policy::read_mount_table(options->mountinfo);
    if (!table) {
        fmt::print(stderr, "list-exports: could not read the mount table: {}\n",
                   table.error().message());
        return 1;
    }
    support::Json listed = support::Json::array();
    for (const auto& live : policy::list_live_exports(*table, options->coding_root)) {
        std::optional<std::string> source = live.host_source;
        if (options->required_owner) {
            const auto* entry = entry_of(live, *table);
            source = entry == nullptr ? std::nullopt
                                      : policy::resolve_host_source(
                                            *entry, *table, options->coding_root,
                                            policy::OwnerCheck::required, *options->required_owner);
        }
        support::Json item = support::Json::object();
        item["mount_point"] = live.mount_point;
        item["host_source"] = source ? support::Json(*source) : support::Json(nullptr);
        listed.push_back(std::move(item));
    }
    const std::string text = support::write_json(listed) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        std::fputs("list-exports: could not write the listing\n", stderr);
        return 1;
    }
    return 0;
}
