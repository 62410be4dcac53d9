/*
 * Pins the single tool the server advertises, open_pr: the byte sizes of its texts, its input
 * schema and its annotations. The size checks make any wording change fail, so edits to the texts
 * must update these numbers together.
 */
#include "types/catalogue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "names/shared_names.hpp"

namespace types {
namespace {

TEST(Catalogue, OneToolOpenPr) {
    ASSERT_EQ(tool_catalogue().size(), 1u);
    const ToolSpec& spec = tool_catalogue().front();
    EXPECT_EQ(spec.name, "open_pr");
    EXPECT_EQ(spec.description.size(), 1020u);
    EXPECT_EQ(spec.instructions.size(), 560u);
    EXPECT_TRUE(spec.description.ends_with(
        "creates the pull request with their `gh` login. Returns the pull-request URL."));
}

TEST(Catalogue, TheDescriptionListsTheBranchPrefixesTheBridgeAccepts) {
    std::string listed;
    // Builds the human list from the shared prefixes: with prefixes p, q and r the loop gives "p,
    // q, r", and the replace turns the last separator into " or ", giving "p, q or r". This keeps
    // the description in step with the prefixes the bridge accepts.
    for (const std::string_view prefix : names::k_branch_prefixes)
        listed += (listed.empty() ? "" : ", ") + std::string(prefix);
    const auto last_comma = listed.rfind(", ");
    listed.replace(last_comma, 2, " or ");
    const std::string description(open_pr_tool().description);
    EXPECT_NE(description.find("the branch starts with " + listed + ";"), std::string::npos)
        << listed;
}

TEST(Catalogue, InputSchema) {
    const nlohmann::json schema = open_pr_tool().input_schema();
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_EQ(schema.at("required"), nlohmann::json::array({"repo", "branch", "title", "body"}));
    const struct {
        const char* name;
        int max_length;
        std::size_t description_bytes;
    } rows[] = {{"repo", 4096, 274}, {"branch", 200, 180}, {"title", 256, 33}, {"body", 65536, 30}};
    ASSERT_EQ(schema.at("properties").size(), 4u);
    for (const auto& row : rows) {
        const nlohmann::json& property = schema.at("properties").at(row.name);
        EXPECT_EQ(property.size(), 3u);
        EXPECT_EQ(property.at("type"), "string");
        EXPECT_EQ(property.at("maxLength"), row.max_length);
        EXPECT_EQ(property.at("description").get<std::string>().size(), row.description_bytes);
    }
    EXPECT_EQ(schema.at("properties").at("title").at("description"),
              "Pull-request title (single line).");
    EXPECT_EQ(schema.at("properties").at("body").at("description"),
              "Pull-request body in Markdown.");
}

TEST(Catalogue, Annotations) {
    // dump() writes keys sorted, so the hints appear alphabetically with title last.
    EXPECT_EQ(open_pr_tool().annotations().dump(),
              "{\"destructiveHint\":false,\"idempotentHint\":false,\"openWorldHint\":true,"
              "\"readOnlyHint\":false,\"title\":\"Open a pull request\"}");
}

TEST(Catalogue, BuildsFreshValuesEveryTime) {
    // Changing a returned schema must not affect the next call, so each call has to build a new
    // value instead of handing out shared state.
    nlohmann::json first = open_pr_tool().input_schema();
    first["type"] = "changed";
    EXPECT_EQ(open_pr_tool().input_schema().at("type"), "object");
}

}  // namespace
}  // namespace types
