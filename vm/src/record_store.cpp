/*
 * Stores one JSON record per run under state_dir/vms. load_record reads one run's file and
 * requires it to name that run. save_record writes through replace_file with mode 0600 and reports
 * each failed stage separately. load_all_records scans the directory, warns about and skips files
 * it cannot read or parse, and returns the rest ordered by start time. A missing directory or file
 * means no records rather than an error.
 */
#include "vm/record_store.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "support/file.hpp"
#include "vm/files.hpp"
#include "vm/run_id.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Whether a file name has the extension "json": the text after its last
// ".", where that dot is not the name's first character.
bool has_json_extension(std::string_view name) {
    // For example, "a.json" passes, while ".json", "a.json.bak" and "a.JSON" do not, since the
    // match is case-sensitive.
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// Names of the entries of `dir`, sorted by bytes; entries the listing could
// not deliver are left out.
support::Result<std::vector<std::string>, support::OsError> entry_names(const std::string& dir) {
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) return support::fail(support::last_os_error());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    // Sorting fixes the order in which files are read and warnings printed, since readdir returns
    // entries in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string records_dir(const VmSettings& settings) {
    return join_path(settings.state_dir, "vms");
}

// An empty optional means only that the file does not exist. Other read failures, non-JSON text,
// invalid fields and an id that differs from the one requested are all errors, so a renamed or
// copied file is not taken for another run.
VmResult<std::optional<RunRecord>> load_record(const VmSettings& settings, std::string_view id) {
    const std::string path = run_names(settings, id).record_file;
    const std::string shown = display(path);
    auto text = support::read_file(path);
    if (!text) {
        if (text.error().code == ENOENT) return std::optional<RunRecord>{};
        return fail_with(fmt::format("read {}: {}", shown, text.error().message()));
    }
    std::string parse_error;
    auto record = parse_record(*text, &parse_error);
    if (!record) {
        if (record.error() == RecordProblem::not_json)
            return support::fail(Error{fmt::format("parse {}", shown), {parse_error}});
        return fail_with(fmt::format("{} is not a valid run record", shown));
    }
    if (record->id != id)
        return fail_with(fmt::format("{} records run '{}', not '{}'", shown, record->id, id));
    return std::optional<RunRecord>(std::move(*record));
}

// The directory is created first so replace_file can work inside it. Failures at the
// temporary-file stages name the directory; a failed rename is reported against the final record
// path.
VmResult<void> save_record(const VmSettings& settings, const RunRecord& record) {
    const std::string dir = records_dir(settings);
    if (auto made = create_directories(dir, 0755); !made)
        return fail_with(fmt::format("create {}", display(dir)), made.error());
    TRY_ASSIGN(const std::string text, record_file_text(record));
    auto written = support::replace_file(dir, record.id + ".json", text, 0600);
    if (written) return {};
    const support::AtomicWriteError& e = written.error();
    switch (e.stage) {
        case support::AtomicStage::create_temporary:
            return fail_with(fmt::format("create a temporary record in {}", display(dir)), e.os);
        case support::AtomicStage::write_temporary:
            return fail_with(fmt::format("write a temporary record in {}", display(dir)), e.os);
        case support::AtomicStage::rename:
            break;
    }
    // Reached only from the rename stage, which breaks out of the switch.
    return fail_with(fmt::format(
        "write {}: {}", display(run_names(settings, record.id).record_file), e.os.message()));
}

VmResult<void> remove_record(const VmSettings& settings, std::string_view id) {
    const std::string path = run_names(settings, id).record_file;
    if (auto removed = remove_file_if_present(path); !removed)
        return fail_with(fmt::format("remove {}: {}", display(path), removed.error().message()));
    return {};
}

VmResult<std::vector<RunRecord>> load_all_records(const VmSettings& settings, Console& console) {
    const std::string dir = records_dir(settings);
    auto names = entry_names(dir);
    if (!names) {
        // A records directory that does not exist yet yields an empty list.
        if (names.error().code == ENOENT) return std::vector<RunRecord>{};
        return fail_with(fmt::format("read {}: {}", display(dir), names.error().message()));
    }
    std::vector<RunRecord> records;
    for (const std::string& name : *names) {
        // Entries without a .json extension are skipped silently, with no warning.
        if (!has_json_extension(name)) continue;
        const std::string path = join_path(dir, name);
        auto text = support::read_file(path);
        if (!text) {
            warn(console, fmt::format("ignoring {}: {}", display(path), text.error().message()));
            continue;
        }
        std::string parse_error;
        auto record = parse_record(*text, &parse_error);
        if (!record) {
            warn(console, record.error() == RecordProblem::not_json
                              ? fmt::format("ignoring {}: {}", display(path), parse_error)
                              : fmt::format("ignoring {}: not a valid run record", display(path)));
            continue;
        }
        records.push_back(std::move(*record));
    }
    // stable_sort keeps equal start times in file-name order. list relies on this order when it
    // keeps the first record for a duplicated id.
    std::stable_sort(records.begin(), records.end(),
                     [](const RunRecord& a, const RunRecord& b) { return a.started < b.started; });
    return records;
}

}  // namespace vm
