// idmapped-bind: attaches an idmapped bind mount the way quarro's root step
// does (the same parser of the mapping, the same kernel mount API calls:
// a user namespace with the maps, open_tree, mount_setattr, move_mount), for
// the system tests to make the exports they start from without quarro's own
// checks of who may export what. Runs as root.
//
//   idmapped-bind SOURCE TARGET MAPPING
//
// MAPPING is the root step's argument: "u:<uid>:<uid>:1 g:<gid>:<gid>:1" or
// "b:<id>:<id>:1". Exit status: 0 when the mount is attached, 1 when a step
// failed (its reason on standard error), 2 for usage.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "cli/mount_export_request.hpp"
#include "support/idmapped_mount.hpp"
#include "support/unique_fd.hpp"

namespace {

int failed(const std::string& reason) {
    std::fprintf(stderr, "idmapped-bind: %s\n", reason.c_str());
    return 1;
}

support::UniqueFd open_directory(const std::string& path) {
    return support::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: idmapped-bind SOURCE TARGET MAPPING\n", stderr);
        return 2;
    }
    const std::string source = argv[1];
    const std::string target = argv[2];
    const auto mapping = cli::parse_idmap_option(argv[3]);
    if (!mapping) return failed("bad mapping: " + mapping.error());
    const support::UniqueFd source_fd = open_directory(source);
    if (!source_fd) return failed("could not open " + source);
    const support::UniqueFd target_fd = open_directory(target);
    if (!target_fd) return failed("could not open " + target);
    auto user_namespace = support::mapped_user_namespace(*mapping);
    if (!user_namespace) return failed(user_namespace.error());
    auto attached = support::attach_idmapped_bind(source_fd.get(), target_fd.get(),
                                                  user_namespace->get(), source, target);
    if (!attached) return failed(attached.error());
    return 0;
}
