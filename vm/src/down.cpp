/*
 * Stops and destroys guests. down picks its targets in this order: an explicit id, else the only
 * known run, else the last recorded id. With --all it stops the union of libvirt's listed domains
 * and the recorded runs and run directories. The state lock is held for the whole command, and
 * --all goes on past failures, collecting their ids for one final error.
 */
#include <fmt/format.h>

#include <optional>
#include <set>

#include "support/utf8.hpp"
#include "vm/commands.hpp"
#include "vm/last_id.hpp"
#include "vm/record_store.hpp"
#include "vm/run_dirs.hpp"
#include "vm/run_id.hpp"
#include "vm/state_lock.hpp"
#include "vm/stop_run.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// The set is sorted, so ids are joined in ascending order.
std::string join(const std::set<std::string>& ids, std::string_view separator) {
    std::string out;
    for (const std::string& id : ids) {
        if (!out.empty()) out += separator;
        out += id;
    }
    return out;
}

// Ids of the domain names libvirt lists that are <domain_prefix>-<valid id>.
std::set<std::string> ids_from_domain_list(const VmSettings& settings, std::string_view list) {
    std::set<std::string> ids;
    const std::string prefix = settings.domain_prefix + "-";
    // Each line is trimmed. Lines without "<prefix>-" and ids failing validate_run_id are skipped,
    // and duplicates collapse in the set. A last line without a newline is still read.
    while (!list.empty()) {
        const std::size_t end = list.find('\n');
        const std::string_view line = support::trim(list.substr(0, end));
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (line.substr(0, prefix.size()) != prefix) continue;
        const std::string_view id = line.substr(prefix.size());
        if (validate_run_id(id)) ids.emplace(id);
    }
    return ids;
}

// Domains of this prefix that libvirt knows, asked for with sudo; problems
// only warn.
std::set<std::string> discovered_ids(const VmSettings& settings, Host& discovery) {
    // No listing, including RecordingHost's, simply means no discovered ids.
    const auto listed = discovery.libvirt_domain_list(settings, "cannot ask libvirt for domains");
    if (!listed) return {};
    return ids_from_domain_list(settings, *listed);
}

// Ids of the recorded runs and of the run directories.
VmResult<std::set<std::string>> known_ids(const VmSettings& settings, Host& host) {
    // Unlike discovery, a failure to load records aborts the command.
    TRY_ASSIGN(const std::vector<RunRecord> records, load_all_records(settings, host.console()));
    std::set<std::string> ids;
    for (const RunRecord& record : records)
        ids.insert(record.id);
    for (std::string& id : list_run_dirs(settings))
        ids.insert(std::move(id));
    return ids;
}

VmResult<void> down_all(const VmSettings& settings, const DownArgs& args, Host& host,
                        Host& discovery) {
    // Ids found in more than one source are stopped once.
    std::set<std::string> ids = discovered_ids(settings, discovery);
    TRY_ASSIGN(const std::set<std::string> known, known_ids(settings, host));
    ids.insert(known.begin(), known.end());
    if (ids.empty()) {
        say(host.console(), "no runs to stop");
        return {};
    }
    std::set<std::string> failed;
    for (const std::string& id : ids) {
        // A blank line separates each run's output.
        say(host.console(), "");
        auto stopped = stop_run(settings, id, args.keep ? KeepFiles::yes : KeepFiles::no,
                                args.force ? PowerOff::force : PowerOff::clean_first, host);
        if (!stopped) {
            warn(host.console(), stopped.error().text());
            failed.insert(id);
        }
    }
    if (!failed.empty()) return fail_with("failed to stop: " + join(failed, ", "));
    return {};
}

}  // namespace

VmResult<void> down(const VmSettings& settings, const DownArgs& args, Host& host, Host& discovery) {
    TRY(refuse_root(settings));
    // Taken after the root check and held until down returns, across every stop.
    TRY_ASSIGN(const StateLock lock, host.lock_state(settings));
    if (args.all) return down_all(settings, args, host, discovery);
    const auto stop = [&](const std::string& id) {
        return stop_run(settings, id, args.keep ? KeepFiles::yes : KeepFiles::no,
                        args.force ? PowerOff::force : PowerOff::clean_first, host);
    };
    // An explicit id goes straight to stop_run without checking that it is known.
    if (args.id) return stop(*args.id);
    TRY_ASSIGN(const std::set<std::string> ids, known_ids(settings, host));
    // Refuses to guess when more than one run is known.
    if (ids.size() > 1)
        return fail_with(
            fmt::format("multiple runs exist ({}) — use `quarro vm down <id>` or "
                        "`quarro vm down --all`",
                        join(ids, ", ")));
    if (ids.size() == 1) return stop(*ids.begin());
    // The last id is used only when no record or run directory exists.
    if (const auto last = read_last_id(settings)) return stop(*last);
    return fail_with("no ID given and no recorded runs — use `quarro vm list`");
}

}  // namespace vm
