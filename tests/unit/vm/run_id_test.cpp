/*
 * Tests run-id validation, the shape and randomness of new ids, and the domain, alias and paths
 * derived from an id and the settings.
 */
#include "vm/run_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "vm_test_support.hpp"

namespace {

// Valid ids here are 1 to 48 letters, digits and hyphens, not starting with a hyphen. Underscore,
// dot, space, slash, non-ASCII bytes, the empty id and an embedded NUL are rejected.
TEST(RunId, Validation) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string(48, 'a'), true},
        {std::string(49, 'a'), false},
        {"a", true},
        {"ABC-1", true},
        {"20261103-140509-a1b2", true},
        {"a-", true},
        {"-abc", false},
        {"a_b", false},
        {"a.b", false},
        {"", false},
        {"caf\xc3\xa9", false},
        {"a b", false},
        {"a/b", false},
        {"..", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(vm::validate_run_id(id), valid) << id;
}

// New ids are 8 digits, 6 digits and 4 lowercase hex digits joined by hyphens, 20 characters in
// all. Over 20 ids the hex suffix must differ at least once.
TEST(RunId, NewIdsHaveTheDocumentedShape) {
    const std::regex shape("[0-9]{8}-[0-9]{6}-[0-9a-f]{4}");
    std::set<std::string> suffixes;
    for (int i = 0; i < 20; ++i) {
        const std::string id = vm::new_run_id();
        EXPECT_EQ(id.size(), 20u);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        EXPECT_TRUE(vm::validate_run_id(id));
        // The hex suffix starts at offset 16, after the two digit groups and their hyphens.
        suffixes.insert(id.substr(16));
    }
    EXPECT_GT(suffixes.size(), 1u) << "the random part never changed";
}

// The domain keeps the id's case after the prefix and a hyphen, while the alias lowercases it.
// Paths hang off the settings' runs and state directories.
TEST(RunNames, DerivedFromSettings) {
    auto s = vm_test::settings_in("/t");
    s.domain_prefix = "pre";
    const auto names = vm::run_names(s, "ABC-1");
    EXPECT_EQ(names.id, "ABC-1");
    EXPECT_EQ(names.domain, "pre-ABC-1");
    EXPECT_EQ(names.alias, "vm-abc-1");
    EXPECT_EQ(names.run_dir, "/t/root/runs/ABC-1");
    EXPECT_EQ(names.key_dir, "/t/state/keys/ABC-1");
    EXPECT_EQ(names.key, "/t/state/keys/ABC-1/id_ed25519");
    EXPECT_EQ(names.record_file, "/t/state/vms/ABC-1.json");
    EXPECT_EQ(names.meta_file, "/t/root/runs/ABC-1/meta.env");
}

}  // namespace
