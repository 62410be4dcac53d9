/*
 * Builds the `vm list` report by merging three sources keyed by run id: saved records, which are
 * marked tracked; run directories; and libvirt domains whose names carry the domain prefix. A run
 * without a record gets an entry from its meta file, or from its id alone. Each entry then gets a
 * state: virsh domstate when libvirt knows the domain, a phase-based label when it does not, and
 * "unknown" when libvirt could not be asked. Entries come out ordered by id from the map and print
 * as a table or as JSON.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "support/utf8.hpp"
#include "vm/commands.hpp"
#include "vm/list_table.hpp"
#include "vm/record_store.hpp"
#include "vm/run_dirs.hpp"
#include "vm/run_id.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

constexpr char k_unknown[] = "unknown";

// The state starts as "unknown"; list fills it in later.
ListEntry entry_of(const RunRecord& record, bool tracked) {
    return ListEntry{record.id,    record.alias, record.domain, record.created,
                     record.phase, k_unknown,    record.port,   tracked};
}

// A run found without a record: from its meta file, or only its name.
ListEntry untracked_entry(const VmSettings& settings, const std::string& id) {
    // An entry built from the meta file keeps that file's port and created time but is still
    // marked untracked.
    if (auto record = record_from_meta_env(settings, id)) return entry_of(*record, false);
    return ListEntry{
        id,           alias_for(id), domain_name(settings, id), "", k_phase_untracked, k_unknown,
        std::nullopt, false};
}

// The domain names libvirt knows, or none when it cannot be asked.
std::optional<std::set<std::string>> libvirt_domains(const VmSettings& settings, Host& host) {
    const auto listed = host.libvirt_domain_list(settings, "cannot ask libvirt for domain state");
    if (!listed) return std::nullopt;
    std::set<std::string> names;
    // Splits libvirt's output into one trimmed name per line.
    std::string_view rest = *listed;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        names.emplace(support::trim(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return names;
}

}  // namespace

VmResult<void> list(const VmSettings& settings, const ListArgs& args, Host& host) {
    std::map<std::string, ListEntry> entries;
    TRY_ASSIGN(const std::vector<RunRecord> records, load_all_records(settings, host.console()));
    // try_emplace keeps the first record seen for a duplicated id. Records arrive sorted by start
    // time, so the one kept is the earliest started.
    for (const RunRecord& record : records)
        entries.try_emplace(record.id, entry_of(record, true));
    // Run directories and domains only add ids that are not already present, so a record always
    // takes priority over both.
    for (const std::string& id : list_run_dirs(settings))
        if (entries.count(id) == 0) entries.emplace(id, untracked_entry(settings, id));

    const auto domains = libvirt_domains(settings, host);
    if (domains) {
        const std::string prefix = settings.domain_prefix + "-";
        for (const std::string& name : *domains) {
            // Only names of the form <prefix>-<id> whose suffix is a valid run id count; for
            // example, with prefix "qv", "qv-abc" yields the candidate id "abc", and names without
            // the prefix are skipped.
            if (name.substr(0, prefix.size()) != prefix) continue;
            const std::string id = name.substr(prefix.size());
            if (validate_run_id(id) && entries.count(id) == 0)
                entries.emplace(id, untracked_entry(settings, id));
        }
    }
    std::vector<ListEntry> shown;
    CommandRunner& runner = host.runner();
    for (auto& [id, entry] : entries) {
        if (!domains) {
            entry.state = k_unknown;
        } else if (domains->count(entry.domain) != 0) {
            auto state =
                capture_command(runner, virsh_command(settings, {"domstate", entry.domain}));
            entry.state = state ? std::string(support::trim(*state)) : k_unknown;
        } else {
            // A run still in the starting phase may not have a domain defined yet, so it shows
            // "starting"; any other phase shows "not defined".
            entry.state = entry.phase == k_phase_starting ? "starting" : "not defined";
        }
        shown.push_back(std::move(entry));
    }
    if (args.json) {
        TRY_ASSIGN(const std::string text, list_json(shown));
        host.console().out(text);
    } else {
        host.console().out(list_table(shown));
    }
    return {};
}

}  // namespace vm
