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
#include "cli/own_executable.hpp"
#include "cli/path_bytes.hpp"
#include "cli/run_step.hpp"
#include "cli/server_probe.hpp"
#include "cli/server_sidecar.hpp"
#include "cli/symlink_refusal.hpp"
#include "cli/unmount_export.hpp"
#include "cli/usage.hpp"
#include "names/shared_names.hpp"
#include "policy/canonical_path.hpp"
#include "support/path.hpp"

namespace cli {
namespace {

// One root step, `quarro __mount-export` run on ourselves through sudo: it
// makes the mount point and the idmapped bind mount below the machine's
// coding root without following any symbolic link, since the coding root is
// the agent's to change. Then the mount table must show an idmapped mount at
// the agent-side path, which the root step promises; the check stays so that
// an export never gives the agent the human's own ids, whatever changed the
// mount meanwhile.
support::Result<void, Stop> mount_export(const std::string& host_directory,
                                         const std::string& agent_side_path,
                                         const std::string& idmap) {
    auto exe = own_executable();
    if (!exe)
        return support::fail(
            stop_with("could not locate the quarro binary: " + exe.error().message()));
    // Refused by sudo or by the step's own rules, which both spoke already.
    auto stepped = run_step(inherited_command(
        {"sudo", *exe, "__mount-export", host_directory, agent_side_path, idmap}));
    if (!stepped) return support::fail(pointing_at_doctor(std::move(stepped.error())));
    if (is_idmapped_mount(agent_side_path)) return {};
    const std::string cause =
        display(agent_side_path) +
        " shows no idmapped mount after the root step made one: something changed it meanwhile";
    auto undone = unmount_export(agent_side_path, Lazy::no);
    if (!undone) {
        warn_raw(undone.error().message);
        return support::fail(stop_with(cause + " \u2014 and unmounting it again failed"));
    }
    return support::fail(stop_with(cause + " \u2014 unmounted it again"));
}

// The agent can put a link at the coding root or at the mount point: refused
// here with a clear message. The root step refuses it as well, also when the
// link is swapped in after this check.
LinkCheck refuse_planted_links(const std::string& coding_root, const std::string& agent_side_path) {
    if (refuse_symlink(coding_root) == LinkCheck::refused) return LinkCheck::refused;
    if (agent_side_path != coding_root && refuse_symlink(agent_side_path) == LinkCheck::refused)
        return LinkCheck::refused;
    return LinkCheck::fine;
}

void start_bridge(const ServerSidecar& sidecar, std::uint32_t agent_uid,
                  const std::string& agent_side_path, const std::string& host_directory,
                  OriginAcceptance acceptance) {
    const std::string root(names::k_coding_root);
    if (!prepare_bridge_dirs(root, sidecar.agent_gid)) {
        warn("quarro: could not prepare " +
             display(support::join_path(root, names::k_bridges_name)) + " \u2014 open_pr disabled");
        return;
    }
    const std::string bridge_directory = bridge_dir_for(root);
    auto pinned = pin_origin_record(bridge_directory, agent_side_path, host_directory, acceptance);
    if (!pinned)
        warn("quarro: could not pin the repository's origin (" + pinned.error() +
             ") \u2014 open_pr disabled");
    else
        for (const std::string& line : origin_messages(*pinned))
            pinned->outcome == PinnedOrigin::Outcome::differs ? warn(line) : say(line);
    launch_bridge(bridge_directory, root, agent_uid, sidecar.agent_gid);
}

}  // namespace

int run_export(BridgeMode bridge, OriginAcceptance acceptance) {
    auto sidecar = read_server_sidecar();
    if (!sidecar) return report(pointing_at_doctor(sidecar.error()));
    auto agent_uid = resolve_agent_uid();
    if (!agent_uid) return report(agent_uid.error());
    auto host_directory = policy::canonicalize(".");
    if (!host_directory)
        return report(stop_with("could not resolve the current directory: " +
                                host_directory.error().message()));

    const SidecarFields& server = sidecar->fields;
    const std::string coding_root(names::k_coding_root);
    const ExportPath target = choose_export_path(coding_root, *host_directory);
    const std::string& agent_side_path = target.agent_side_path;
    if (target.mounted == Mounted::yes) {
        say("quarro: already mounted: " + display(agent_side_path));
    } else {
        if (refuse_planted_links(coding_root, agent_side_path) == LinkCheck::refused)
            return k_exit_failure;
        const IdPair human{::geteuid(), ::getegid()};
        const IdPair agent{*agent_uid, sidecar->agent_gid};
        say("quarro: mounting " + display(*host_directory) +
            " for the agent (sudo \u2014 one prompt per project)");
        auto mounted = mount_export(*host_directory, agent_side_path, idmap_option(human, agent));
        if (!mounted) return report(mounted.error());
        say("quarro: mounted: " + display(agent_side_path));
    }

    // The export stays mounted when the chat cannot start or the server does
    // not answer. The form of the installed CLI decides the probe's route.
    auto form = detect_chat_form();
    if (!form) return report(form.error());
    switch (probe_agent_server(server.url, server.password, probe_route(*form))) {
        case ProbeOutcome::answering:
            break;
        case ProbeOutcome::not_answering:
            return report(pointing_at_doctor(
                stop_with("agent server is not responding \u2014 start it with: sudo systemctl "
                          "start " +
                          std::string(names::k_agent_user))));
        case ProbeOutcome::no_password:
            return report(pointing_at_doctor(
                stop_with("the agent server answers without a password, so every local user "
                          "could drive it; not handing it the project \u2014 start it with "
                          "OPENCODE_SERVER_PASSWORD set, as the opencode-agent-serve script of the "
                          "service does: sudo systemctl restart " +
                          std::string(names::k_agent_user))));
    }
    if (bridge == BridgeMode::on)
        start_bridge(*sidecar, *agent_uid, agent_side_path, *host_directory, acceptance);
    return report(open_chat(*form, server.url, server.password, agent_side_path));
}

}  // namespace cli
