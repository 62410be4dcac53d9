/*
 * Serves the single exports resource. resources/list returns its fixed descriptor, and
 * resources/read, for that URI only, reads the mount table afresh, lists the live exports under
 * the coding root and returns them as JSON text. Each export becomes a name, a path, and a source
 * or null, with every byte string decoded leniently as UTF-8.
 */
#include "mcp/exports_resource.hpp"
#include "mcp/methods.hpp"
#include "policy/mount_table.hpp"
#include "support/utf8.hpp"

namespace mcp {
namespace {

constexpr std::string_view k_mime_type = "application/json";

}  // namespace

Json exports_descriptor() {
    return Json{
        {"uri", k_exports_uri},
        {"name", "exports"},
        {"title", "Live quarro exports"},
        {"description",
         "Read-only list of the live quarro exports: project name, agent-side path, and host "
         "source when it can be resolved. Worktrees under coding/worktrees/ are not exports."},
        {"mimeType", k_mime_type},
    };
}

// The name is the last path component after trimming trailing slashes and "." components; e.g.
// "/coding/app/./" gives "app".
std::string export_display_name(std::string_view mount_point) {
    std::string_view rest = mount_point;
    // Trailing slashes and "." components add nothing to a path.
    for (;;) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        if (rest == ".") rest = {};
        if (rest.ends_with("/.")) {
            rest.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // When no usable component remains, as for "/", "." or "/coding/..", the whole mount point is
    // shown instead.
    if (last.empty() || last == "..") return support::decode_utf8_lossy(mount_point);
    return support::decode_utf8_lossy(last);
}

Json exports_content(const std::vector<policy::LiveExport>& exports) {
    Json list = Json::array();
    for (const policy::LiveExport& live : exports) {
        list.push_back(Json{
            {"name", export_display_name(live.mount_point)},
            {"path", support::decode_utf8_lossy(live.mount_point)},
            {"source", live.host_source ? Json(support::decode_utf8_lossy(*live.host_source))
                                        : Json(nullptr)},
        });
    }
    return Json{{"exports", std::move(list)}};
}

Json resources_list_result() {
    return Json{{"resources", Json::array({exports_descriptor()})}};
}

MethodOutcome resources_read(const Json& request, const ResourceContext& context) {
    const Json* params = support::find_member(request, "params");
    const Json* uri = params == nullptr ? nullptr : support::find_member(*params, "uri");
    // A missing params, a missing uri, a uri that is not a string, and any other URI all get the
    // same invalid_params error.
    if (uri == nullptr || !uri->is_string() ||
        uri->get_ref<const std::string&>() != k_exports_uri) {
        return support::fail(RpcError{ErrorCode::invalid_params, "unknown resource"});
    }
    auto table = policy::read_mount_table(context.mount_table_path);
    // A mount table that cannot be read is an internal error, not an empty list.
    if (!table.ok()) {
        return support::fail(
            RpcError{ErrorCode::internal_error,
                     "could not read the mount table: " + table.error().message()});
    }
    // The content is serialised into the text field, so the client receives JSON inside a JSON
    // string.
    const Json content = exports_content(policy::list_live_exports(*table, context.coding_root));
    return Json{{"contents", Json::array({Json{{"uri", k_exports_uri},
                                               {"mimeType", k_mime_type},
                                               {"text", support::write_json(content)}}})}};
}

}  // namespace mcp
