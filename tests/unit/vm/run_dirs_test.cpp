/*
 * Tests how run directories and their meta.env files are read. list_run_dirs returns byte-sorted
 * names of real subdirectories of runs_dir that pass run-id rules. meta_env_value and
 * meta_env_text read and write the key=value format. record_from_meta_env turns a run directory
 * into an untracked record, using the settings' SSH port when the file gives none it can parse.
 */
#include "vm/run_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vm/files.hpp"
#include "vm_test_support.hpp"

namespace {

using vm_test::write_text;

class RunDirs : public ::testing::Test {
protected:
    // runs_dir must exist before make_run can create directories inside it.
    void SetUp() override { ASSERT_TRUE(vm::create_directories(settings.runs_dir, 0755).ok()); }
    void make_run(const std::string& id) {
        ASSERT_EQ(::mkdir((settings.runs_dir + "/" + id).c_str(), 0755), 0) << id;
    }

    harness::TempDir dir;
    vm::VmSettings settings = vm_test::settings_in(dir.path());
};

TEST_F(RunDirs, ListsRealDirectoriesWithValidIdsInByteOrder) {
    // bad_id, -x, the non-ASCII name and the 49-character name fail run-id rules. "file" is not a
    // directory, and both symlinks are skipped even though they point at directories. Byte order
    // puts digits before upper case before lower case.
    for (const char* id : {"b", "B", "a-1", "20261103-140509-a1b2", "bad_id", "-x", "caf\xc3\xa9"})
        make_run(id);
    make_run(std::string(49, 'z'));
    write_text(settings.runs_dir + "/file", "");
    ASSERT_EQ(::symlink("b", (settings.runs_dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("/", (settings.runs_dir + "/rootlink").c_str()), 0);
    EXPECT_EQ(vm::list_run_dirs(settings),
              (std::vector<std::string>{"20261103-140509-a1b2", "B", "a-1", "b"}));
}

TEST_F(RunDirs, MissingRunsDirectoryListsNothing) {
    settings.runs_dir = dir / "absent";
    EXPECT_TRUE(vm::list_run_dirs(settings).empty());
    // A plain file as runs_dir also lists nothing rather than failing.
    write_text(dir / "plain", "");
    settings.runs_dir = dir / "plain";
    EXPECT_TRUE(vm::list_run_dirs(settings).empty());
}

// The key is the text before the first '=', matched exactly, so "ssh_port " with its space is a
// separate key. Surrounding spaces and a trailing CR are dropped from the value. The first match
// wins (id gives a, not second). Lines without '=' are ignored, and the last line needs no
// newline.
TEST(MetaEnv, ValueLookup) {
    const std::string text =
        "id=a\r\n"
        "ssh_port = 4200\n"
        "mem=  4G  \n"
        "created=2026-11-03T14:05:09+01:00\n"
        "x=1=2\n"
        "no equals sign\n"
        "=empty key\n"
        "id=second\n"
        "last=tail";
    EXPECT_EQ(vm::meta_env_value(text, "id"), "a");
    EXPECT_EQ(vm::meta_env_value(text, "ssh_port"), std::nullopt);
    EXPECT_EQ(vm::meta_env_value(text, "ssh_port "), "4200");
    EXPECT_EQ(vm::meta_env_value(text, "mem"), "4G");
    EXPECT_EQ(vm::meta_env_value(text, "x"), "1=2");
    EXPECT_EQ(vm::meta_env_value(text, ""), "empty key");
    EXPECT_EQ(vm::meta_env_value(text, "last"), "tail");
    EXPECT_EQ(vm::meta_env_value(text, "missing"), std::nullopt);
}

// Six fields written in a fixed key order, each line ending in a newline.
TEST(MetaEnv, TextInItsFixedOrder) {
    EXPECT_EQ(
        vm::meta_env_text({"a", "opencode-vm-a", "vm-a", 4100, "4G", "2026-11-03T14:05:09+01:00"}),
        "id=a\ndomain=opencode-vm-a\nalias=vm-a\nssh_port=4100\nmem=4G\n"
        "created=2026-11-03T14:05:09+01:00\n");
}

struct MetaCase {
    const char* name;
    std::optional<std::string> text;    // none: no meta file
    std::optional<std::uint16_t> port;  // none: no record
    std::string created;
};

// A leading plus is accepted. "ssh_port = 4200" misses the key, so it falls back to the settings'
// 4097, as do 70000 and an absent port. An explicit 0, a missing meta file or non-UTF-8 text gives
// no record.
TEST_F(RunDirs, RecordFromMetaEnv) {
    settings.ssh_port = 4097;
    const std::vector<MetaCase> cases = {
        {"complete", "id=x\nssh_port=4200\ncreated=2026-11-03T14:05:09+01:00\n", 4200,
         "2026-11-03T14:05:09+01:00"},
        {"plus sign", "ssh_port=+4201\n", 4201, ""},
        {"spaces around = do not match", "ssh_port = 4200\n", 4097, ""},
        {"unparsable port", "ssh_port=70000\n", 4097, ""},
        {"no port", "created=c\n", 4097, "c"},
        {"port 0", "ssh_port=0\n", std::nullopt, ""},
        {"no meta file", std::nullopt, std::nullopt, ""},
        {"not UTF-8", "ssh_port=4200\ncreated=\xff\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Each row gets its own directory named Run-<row index>.
        const std::string id = "Run-" + std::to_string(&c - cases.data());
        make_run(id);
        if (c.text) write_text(settings.runs_dir + "/" + id + "/meta.env", *c.text);
        const auto record = vm::record_from_meta_env(settings, id);
        ASSERT_EQ(record.has_value(), c.port.has_value()) << c.name;
        if (!record) continue;
        EXPECT_EQ(record->id, id) << c.name;
        EXPECT_EQ(record->domain, "opencode-vm-" + id) << c.name;
        // alias is "vm-" plus the lowercased id.
        EXPECT_EQ(record->alias, "vm-run-" + std::to_string(&c - cases.data())) << c.name;
        EXPECT_EQ(record->created, c.created) << c.name;
        EXPECT_EQ(record->phase, "untracked") << c.name;
        EXPECT_EQ(record->started, 0u) << c.name;
        EXPECT_EQ(record->port, *c.port) << c.name;
        EXPECT_FALSE(record->strict) << c.name;
    }
    // With the settings' port 0 a meta file without a port gives no record.
    settings.ssh_port = 0;
    // Run-4 is the no-port row built above, so only the fallback port decides the result.
    EXPECT_FALSE(vm::record_from_meta_env(settings, "Run-4").has_value());
}

}  // namespace
