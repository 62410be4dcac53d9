/*
 * Builds the fixed specification of the open_pr tool: its description and server instructions as
 * constant strings, plus two functions that build the input schema and the annotations as new JSON
 * values. open_pr_tool hands out one static ToolSpec pointing at these, and the catalogue copies
 * it. The string limits in the schema come from the shared name constants, and the schema only
 * advises the agent.
 */
#include "names/shared_names.hpp"
#include "types/catalogue.hpp"

namespace types {
namespace {

using nlohmann::json;

constexpr std::string_view k_description =
    "Push a local branch from an exported repository and open a GitHub pull request. `repo` is "
    "the absolute agent-side path of a live quarro export (the exported checkout, not the remote "
    "repository); a subdirectory of the export is accepted. Worktrees under `coding/worktrees/` "
    "are not exports: if you developed in a worktree, pass the exported main checkout as `repo` "
    "and the worktree's branch name as `branch`; the branch is visible through the shared git "
    "directory. Preconditions: the export is live (run `quarro` in the project); the branch "
    "exists as a local ref in the exported checkout (it does not need to be checked out there); "
    "`origin` is the remote recorded when the export was created; the branch starts with feat/, "
    "fix/, docs/, chore/, refactor/, test/, perf/, build/, ci/ or style/; it is not the default "
    "branch; and it does not already exist on the remote at a different commit. The bridge "
    "pushes with the human's SSH credentials and creates the pull request with their `gh` "
    "login. Returns the pull-request URL.";

constexpr std::string_view k_instructions =
    "The quarro capability bridge can push a branch from an exported repository and open a pull "
    "request using the human's own credentials. It is a narrow bridge, not a general GitHub "
    "client: only `open_pr` is available, only paths under a live quarro export are accepted, "
    "and the branch must use an allowed prefix, differ from the default branch, and not already "
    "exist at a different commit. `repo` is the exported checkout, not the remote repository. A "
    "worktree under `coding/worktrees/` is not an export: pass the exported main checkout and "
    "the worktree's branch.";

constexpr std::string_view k_repo_description =
    "Absolute agent-side path of the live export (the exported checkout, not the remote "
    "repository). A subdirectory of the export is accepted. Worktrees under coding/worktrees/ "
    "are not exports; pass the exported main checkout as `repo` and the worktree's branch name "
    "as `branch`.";

constexpr std::string_view k_branch_description =
    "Local branch to push. It must exist as a local ref in the exported checkout (a branch "
    "checked out only in a worktree is fine), use an allowed prefix, and not be the default "
    "branch.";

// One JSON Schema string property with a length cap and a description; each of the four inputs is
// built this way.
json string_property(std::string_view description, int max_length) {
    return json{{"type", "string"}, {"maxLength", max_length}, {"description", description}};
}

// Advice to the agent only: the bridge enforces the real rules.
json open_pr_input_schema() {
    // All four inputs are required, and additionalProperties false rejects any other key.
    return json{
        {"type", "object"},
        {"properties",
         {{"repo", string_property(k_repo_description, names::k_max_repo_bytes)},
          {"branch", string_property(k_branch_description, names::k_max_branch_bytes)},
          {"title", string_property("Pull-request title (single line).", names::k_max_title_bytes)},
          {"body", string_property("Pull-request body in Markdown.", names::k_max_body_bytes)}}},
        {"required", json::array({"repo", "branch", "title", "body"})},
        {"additionalProperties", false},
    };
}

// These are the MCP tool-annotation hints: the tool is neither read-only nor idempotent, is not
// marked destructive, and reaches outside the server.
json open_pr_annotations() {
    return json{
        {"title", "Open a pull request"}, {"readOnlyHint", false}, {"destructiveHint", false},
        {"idempotentHint", false},        {"openWorldHint", true},
    };
}

}  // namespace

// The static is built on first call, which C++ makes thread-safe. Its views point at constexpr
// literals with static storage, so the returned reference and the strings stay valid for the whole
// program.
const ToolSpec& open_pr_tool() {
    static const ToolSpec spec{"open_pr", k_description, k_instructions, &open_pr_input_schema,
                               &open_pr_annotations};
    return spec;
}

}  // namespace types
