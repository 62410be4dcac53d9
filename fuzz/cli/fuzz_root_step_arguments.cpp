// The argument vectors of quarro's root steps, __mount-export, __bridge-dir
// and __unmount-export, which run as root on whatever a sudoers rule let through.
// The input is split at NUL bytes into arguments. Whatever is accepted must
// name one final component below an absolute parent without "." or ".."
// anywhere, and an accepted idmap option must be the canonical text of the ids it
// gives (decimal without leading zeros, range 1).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/bridge_dir_request.hpp"
#include "cli/mount_export_request.hpp"
#include "cli/unmount_export_request.hpp"

namespace {

std::vector<std::string> split_arguments(std::string_view input) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = input.find('\0', start);
        args.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) return args;
        start = end + 1;
    }
}

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool is_clean_absolute(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args =
        split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));

    if (auto request = cli::parse_mount_export_request(args)) {
        check(args.size() == 3);
        check(is_clean_absolute(request->host_directory));
        check(is_clean_absolute(request->target_parent));
        check(is_plain_name(request->target_name));
        const cli::IdMapping& map = request->mapping;
        const auto id = [](std::uint32_t value) { return std::to_string(value); };
        if (args[2].rfind("b:", 0) == 0)
            check(map.uid_from == map.gid_from && map.uid_to == map.gid_to &&
                  args[2] == "b:" + id(map.uid_from) + ":" + id(map.uid_to) + ":1");
        else
            check(args[2] == "u:" + id(map.uid_from) + ":" + id(map.uid_to) +
                                 ":1 g:" + id(map.gid_from) + ":" + id(map.gid_to) + ":1");
    }
    if (auto request = cli::parse_bridge_dir_request(args)) {
        check(is_clean_absolute(request->parent));
        check(is_plain_name(request->name));
    }
    if (auto request = cli::parse_unmount_export_request(args)) {
        check(args.size() == (request->lazy ? 2U : 1U));
        check(is_clean_absolute(request->parent));
        check(is_plain_name(request->name));
    }
    return 0;
}
