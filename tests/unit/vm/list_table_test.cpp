/*
 * Checks the two renderings of the VM run list: a padded text table and a JSON array. The table
 * tests fix column widths that grow with the longest value, a right-aligned SSH column, '-' for an
 * absent port or empty creation time, and a closing hint line; an empty list prints one message
 * instead. The JSON test fixes members sorted by name and null for an absent port.
 */
#include "vm/list_table.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ListTable, EmptyAndAligned) {
    EXPECT_EQ(vm::list_table({}), "quarro vm: no VM runs\n");
    const std::vector<vm::ListEntry> entries{
        {"a", "vm-a", "opencode-vm-a", "2026-11-03T14:05:09+01:00", "ready", "running", 4097, true},
        {"leftover-1", "vm-leftover-1", "opencode-vm-leftover-1", "", "untracked", "not defined",
         std::nullopt, false},
    };
    // ID is as wide as "leftover-1" plus two spaces, while SSH stays five characters wide and
    // right-aligned. Domain and phase are not shown.
    EXPECT_EQ(vm::list_table(entries),
              "ID          ALIAS            SSH  STATE        TRACKED  CREATED\n"
              "a           vm-a            4097  running      yes      2026-11-03T14:05:09+01:00\n"
              "leftover-1  vm-leftover-1      -  not defined  no       -\n"
              "quarro vm: stop one: quarro vm down <id>; stop all: quarro vm down --all\n");
    // Short values shrink the text columns to their header widths, but SSH keeps five characters
    // even for port 22.
    const std::vector<vm::ListEntry> narrow{
        {"b", "vm-b", "d", "c", "starting", "x", 22, true},
    };
    EXPECT_EQ(vm::list_table(narrow),
              "ID  ALIAS    SSH  STATE  TRACKED  CREATED\n"
              "b   vm-b      22  x      yes      c\n"
              "quarro vm: stop one: quarro vm down <id>; stop all: quarro vm down --all\n");
}

TEST(ListJson, SortedMembersAndNullPort) {
    const auto empty = vm::list_json({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "[]\n");
    const auto one = vm::list_json(
        {{"x", "vm-x", "opencode-vm-x", "", "untracked", "unknown", std::nullopt, false}});
    ASSERT_TRUE(one.ok());
    // Keys come out in name order with two-space indent. The empty created value stays "" here,
    // unlike the table's '-'.
    EXPECT_EQ(*one,
              "[\n"
              "  {\n"
              "    \"alias\": \"vm-x\",\n"
              "    \"created\": \"\",\n"
              "    \"domain\": \"opencode-vm-x\",\n"
              "    \"id\": \"x\",\n"
              "    \"phase\": \"untracked\",\n"
              "    \"ssh_port\": null,\n"
              "    \"state\": \"unknown\",\n"
              "    \"tracked\": false\n"
              "  }\n"
              "]\n");
}

}  // namespace
