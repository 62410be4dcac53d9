// The default command: mount the current directory below the coding root with
// an id mapping, check the agent server, and become the chat.
#include <unistd.h>

#include "cli/agent_account.hpp"
#include "cli/bridge_launch.hpp"
#include "cli/chat.hpp"
#include "cli/commands.hpp"
#include "cli/export_path.hpp"
#include "cli/idmap.hpp"
#include "cli/mount_points.hpp"
#include "cli/origin_record.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"
#include "cli/run_step.hpp"
#include "cli/server_probe.hpp"
#include "cli/server_sidecar.hpp"
#include "cli/unmount_export.hpp"
#include "cli/usage.hpp"

namespace cli {
namespace {

// mkdir and mount, one sudo command each, back to back so that sudo asks for
// the password at most once. Then the mount table must show an idmapped
// mount: util-linux before 2.39 accepts X-mount.idmap= and silently makes a
// plain bind mount, which would give the agent the human's own ids.
support::Result<void, Stop> mount_export(const std::string& host_directory,
                                         const std::string& agent_side_path,
                                         const std::string& options) {
    TRY(run_step(inherited_command({"sudo", "mkdir", "-p", "--", agent_side_path})));
    TRY(run_step(inherited_command(
        {"sudo", "mount", "-o", options, "--", host_directory, agent_side_path})));
    if (is_idmapped_mount(agent_side_path)) return {};
    const std::string cause =
        display(agent_side_path) +
        " was mounted without an id mapping (X-mount.idmap= needs util-linux 2.39 or later)";
    auto undone = unmount_export(agent_side_path, Lazy::no);
    if (!undone) {
        warn_raw(undone.error().message);
        return support::fail(stop_with(cause + " \u2014 and unmounting it again failed"));
    }
    return support::fail(stop_with(cause + " \u2014 unmounted it again"));
}

void start_bridge(const ServerSidecar& sidecar, std::uint32_t agent_uid,
                  const std::string& agent_side_path, const std::string& host_directory) {
    const std::string& root = sidecar.fields.projects_root;
    if (!prepare_bridge_dirs(root, sidecar.agent_gid)) {
        warn("quarro: could not prepare " + display(join_path(root, k_bridges_name)) +
             " \u2014 open_pr disabled");
        return;
    }
    const std::string bridge_directory = bridge_dir_for(root);
    if (!write_origin_record(bridge_directory, agent_side_path, host_directory))
        warn("quarro: could not snapshot the repository remote \u2014 open_pr disabled");
    launch_bridge(bridge_directory, root, agent_uid, sidecar.agent_gid);
}

}  // namespace

int run_export(BridgeMode bridge) {
    auto sidecar = read_server_sidecar();
    if (!sidecar) return report(sidecar.error());
    auto agent_uid = resolve_agent_uid();
    if (!agent_uid) return report(agent_uid.error());
    auto host_directory = canonical_path(".");
    if (!host_directory)
        return report(stop_with("could not resolve the current directory: " +
                                host_directory.error().message()));

    const SidecarFields& server = sidecar->fields;
    const ExportPath target = choose_export_path(server.projects_root, *host_directory);
    const std::string& agent_side_path = target.agent_side_path;
    if (target.mounted == Mounted::yes) {
        say("quarro: already mounted: " + display(agent_side_path));
    } else {
        const IdPair human{::geteuid(), ::getegid()};
        const IdPair agent{*agent_uid, sidecar->agent_gid};
        say("quarro: mounting " + display(*host_directory) +
            " for the agent (sudo \u2014 one prompt per project)");
        auto mounted =
            mount_export(*host_directory, agent_side_path, export_mount_options(human, agent));
        if (!mounted) return report(mounted.error());
        say("quarro: mounted: " + display(agent_side_path));
    }

    // The export stays mounted when the server does not answer.
    if (!probe_agent_server(server.url, server.password)) {
        warn("quarro: agent server is not responding \u2014 start it with: sudo systemctl start " +
             std::string(k_agent_user));
        return k_exit_failure;
    }
    if (bridge == BridgeMode::on)
        start_bridge(*sidecar, *agent_uid, agent_side_path, *host_directory);
    return report(open_chat(server.url, server.password, agent_side_path));
}

}  // namespace cli
