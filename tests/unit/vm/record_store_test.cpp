/*
 * Tests the on-disk store of run records, one <id>.json file per run under state_dir/vms. Saving
 * must create the directories and write mode-0600 text equal to record_file_text. It must also
 * replace the file through a renamed temporary, leaving a new inode and no stray temporary.
 * Loading one record tells apart absent, mismatched, invalid, unparsable and unreadable files by
 * their error text. load_all_records skips bad files with console warnings and returns the rest
 * ordered by start time.
 */
#include "vm/record_store.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/json.hpp"
#include "vm/files.hpp"
#include "vm_test_support.hpp"

namespace {

using vm::RunRecord;
using vm_test::read_text;
using vm_test::write_text;

// Record with a fixed creation time; tests vary id, start time, phase and port.
RunRecord record(std::string id, std::uint64_t started, std::string phase = "ready",
                 std::uint16_t port = 4097) {
    return RunRecord{id,
                     "opencode-vm-" + id,
                     "vm-" + id,
                     "2026-11-03T14:05:09+01:00",
                     std::move(phase),
                     started,
                     port,
                     true};
}

// Sorted entry names of dir without . and ..; an unopenable directory gives an empty list. Used to
// detect leftover temporary files.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh temporary tree. Members initialize in declaration order, so settings can
// use dir and vms can use settings.
class RecordStore : public ::testing::Test {
protected:
    harness::TempDir dir;
    vm::VmSettings settings = vm_test::settings_in(dir.path());
    std::string vms = settings.state_dir + "/vms";
    // Collects the warnings and output load_all_records writes, for comparison.
    vm::MemoryConsole console;
};

TEST_F(RecordStore, SaveCreatesDirectoriesAndWritesAtomically) {
    const RunRecord first = record("a", 10);
    ASSERT_TRUE(vm::save_record(settings, first).ok());
    EXPECT_EQ(vm_test::mode_of(vms + "/a.json"), 0600u);
    EXPECT_EQ(read_text(vms + "/a.json"), *vm::record_file_text(first));
    EXPECT_EQ(names_in(vms), std::vector<std::string>{"a.json"}) << "a temporary file was left";

    // The inode before the second save lets the test tell a rename over the file from an in-place
    // rewrite.
    struct stat before;
    ASSERT_EQ(::stat((vms + "/a.json").c_str(), &before), 0);
    RunRecord second = first;
    second.phase = "starting";
    ASSERT_TRUE(vm::save_record(settings, second).ok());
    struct stat after;
    ASSERT_EQ(::stat((vms + "/a.json").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "rewritten in place instead of replaced";
    EXPECT_EQ(read_text(vms + "/a.json"), *vm::record_file_text(second));
    EXPECT_EQ(names_in(vms), std::vector<std::string>{"a.json"});

    const auto loaded = vm::load_record(settings, "a");
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, second);
}

TEST_F(RecordStore, SaveFailures) {
    // vms is a file: the directory cannot be made.
    ASSERT_TRUE(vm::create_directories(settings.state_dir, 0755).ok());
    // A plain file where the vms directory belongs makes directory creation fail with EEXIST (os
    // error 17).
    write_text(vms, "");
    const auto blocked = vm::save_record(settings, record("a", 1));
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().text(), "create " + vms + ": File exists (os error 17)");

    // The target is a non-empty directory: the rename fails, the temporary
    // file goes away.
    ASSERT_EQ(::unlink(vms.c_str()), 0);
    ASSERT_EQ(::mkdir(vms.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vms + "/a.json").c_str(), 0755), 0);
    write_text(vms + "/a.json/keep", "");
    // Renaming onto a non-empty directory fails, so the save reports EISDIR (21) against the final
    // path and must remove its temporary.
    const auto renamed = vm::save_record(settings, record("a", 1));
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().text(), "write " + vms + "/a.json: Is a directory (os error 21)");
    EXPECT_EQ(names_in(vms), std::vector<std::string>{"a.json"});
}

TEST_F(RecordStore, LoadRecordOutcomes) {
    const auto none = vm::load_record(settings, "nothing");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(vm::create_directories(vms, 0755).ok());
    // The file is named a but records b; load_record compares the id inside with the one asked
    // for.
    write_text(vms + "/a.json", *vm::record_file_text(record("b", 1)));
    const auto mismatch = vm::load_record(settings, "a");
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().text(), vms + "/a.json records run 'b', not 'a'");

    // Valid JSON that breaks record rules (port 0, members missing) is reported as invalid, not as
    // a parse error.
    write_text(vms + "/bad.json", R"({"id": "bad", "port": 0})");
    const auto invalid = vm::load_record(settings, "bad");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().text(), vms + "/bad.json is not a valid run record");

    write_text(vms + "/broken.json", "{");
    const auto broken = vm::load_record(settings, "broken");
    ASSERT_FALSE(broken.ok());
    // A parse failure keeps the parser's reason as a separate cause under a "parse <path>"
    // message.
    EXPECT_EQ(broken.error().message, "parse " + vms + "/broken.json");
    ASSERT_EQ(broken.error().causes.size(), 1u);
    EXPECT_EQ(broken.error().causes[0].rfind("parse error at line 1, column 2", 0), 0u);

    // A directory with a record's name fails at the read step.
    ASSERT_EQ(::mkdir((vms + "/dir.json").c_str(), 0755), 0);
    const auto unreadable = vm::load_record(settings, "dir");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().text(), "read " + vms + "/dir.json: Is a directory (os error 21)");
}

// Removal is idempotent: a missing file is success, but a directory at the path is an error.
TEST_F(RecordStore, RemoveRecord) {
    ASSERT_TRUE(vm::save_record(settings, record("a", 1)).ok());
    ASSERT_TRUE(vm::remove_record(settings, "a").ok());
    EXPECT_TRUE(names_in(vms).empty());
    EXPECT_TRUE(vm::remove_record(settings, "a").ok()) << "a missing record is no error";

    ASSERT_EQ(::mkdir((vms + "/d.json").c_str(), 0755), 0);
    const auto failed = vm::remove_record(settings, "d");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "remove " + vms + "/d.json: Is a directory (os error 21)");
}

// Expected order by started: early 10, tie1 and tie2 20, b 25, late 30. tie1 comes before tie2
// although tie2 was saved first.
TEST_F(RecordStore, LoadAllSkipsBadFilesWithWarnings) {
    ASSERT_TRUE(vm::save_record(settings, record("late", 30)).ok());
    ASSERT_TRUE(vm::save_record(settings, record("early", 10)).ok());
    ASSERT_TRUE(vm::save_record(settings, record("tie2", 20)).ok());
    ASSERT_TRUE(vm::save_record(settings, record("tie1", 20)).ok());
    // Named a.json but records b: listed all the same.
    write_text(vms + "/a.json", *vm::record_file_text(record("b", 25)));
    write_text(vms + "/broken.json", "{");
    // zero.json parses, but its port 0 makes it an invalid record that is warned about.
    write_text(vms + "/zero.json", *vm::record_file_text(record("zero", 1, "ready", 0)));
    // notes.txt, .json and .tmpAbC123 get no warning, since the expected error text omits them.
    write_text(vms + "/notes.txt", "{");
    write_text(vms + "/.json", "{");
    write_text(vms + "/.tmpAbC123", "{");
    // A directory ending in .json is read and warned about like a bad file.
    ASSERT_EQ(::mkdir((vms + "/sub.json").c_str(), 0755), 0);

    const auto records = vm::load_all_records(settings, console);
    ASSERT_TRUE(records.ok()) << records.error().text();
    std::vector<std::string> ids;
    for (const auto& r : *records)
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"early", "tie1", "tie2", "b", "late"}));
    // Files are taken in name order, so the warnings are too.
    const std::string parse_message = support::parse_json("{").error().reason;
    EXPECT_EQ(console.err_text,
              "quarro vm: warning: ignoring " + vms + "/broken.json: " + parse_message + "\n" +
                  "quarro vm: warning: ignoring " + vms +
                  "/sub.json: Is a directory (os error 21)\n" + "quarro vm: warning: ignoring " +
                  vms + "/zero.json: not a valid run record\n");
    // Warnings go only to the error stream.
    EXPECT_EQ(console.out_text, "");
}

// A missing vms directory means no records. A file in its place is a hard error (ENOTDIR, 20), not
// a warning.
TEST_F(RecordStore, LoadAllWithoutDirectoryAndWithAnUnlistableOne) {
    const auto empty = vm::load_all_records(settings, console);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(vm::create_directories(settings.state_dir, 0755).ok());
    write_text(vms, "not a directory");
    const auto failed = vm::load_all_records(settings, console);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "read " + vms + ": Not a directory (os error 20)");
}

}  // namespace
