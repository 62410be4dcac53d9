/*
 * Turns one answer line from a bridge into a verdict: either Decided, whose outcome (a result or a
 * failure message) ends the search over bridges, or NotExported, which lets the caller go on to
 * the next bridge. interpret_bridge_answer decodes the line leniently as UTF-8, parses it and
 * hands the object to interpret_bridge_object, which looks at "error" before "result". Once no
 * bridge has decided, undecided_message builds the final failure text from the count of transport
 * failures and the collected not-exported messages.
 */
#include "mcp/bridge_answer.hpp"

#include "mcp/truthiness.hpp"
#include "support/utf8.hpp"

namespace mcp {
namespace {

Decided failed(std::string message) {
    return Decided{support::fail_message(std::move(message))};
}

// Only an error whose data.quarro is exactly the string "not-exported" counts; any other data, or
// a marker that is not a string, makes the error a plain failure.
bool is_not_exported(const Json& error) {
    const Json* data = support::find_member(error, "data");
    if (data == nullptr) return false;
    const Json* kind = support::find_member(*data, "quarro");
    return kind != nullptr && kind->is_string() &&
           kind->get_ref<const std::string&>() == "not-exported";
}

// The texts of the result's "text" content items, joined with line feeds.
std::string failure_text(const Json& result) {
    const Json* content = support::find_member(result, "content");
    if (content == nullptr || !content->is_array()) return {};
    std::string joined;
    bool first = true;
    // Items that are not text items, or that lack a string text, are skipped without breaking the
    // join; e.g. a text "a", an image and a text "b" give "a\nb".
    for (const Json& item : *content) {
        const Json* type = support::find_member(item, "type");
        const Json* text = support::find_member(item, "text");
        if (type == nullptr || !type->is_string() ||
            type->get_ref<const std::string&>() != "text" || text == nullptr ||
            !text->is_string()) {
            continue;
        }
        if (!first) joined.push_back('\n');
        joined.append(text->get_ref<const std::string&>());
        first = false;
    }
    return joined;
}

}  // namespace

BridgeVerdict interpret_bridge_object(const Json& answer) {
    const Json* error = support::find_member(answer, "error");
    // An "error" that is an object wins even when a "result" is also present; an error that is not
    // an object is ignored and the result is examined instead.
    if (error != nullptr && error->is_object()) {
        const Json* message = support::find_member(*error, "message");
        if (is_not_exported(*error)) {
            return NotExported{message == nullptr ? std::string()
                                                  : support::describe_json(message)};
        }
        return failed(message == nullptr ? "quarro bridge error" : support::describe_json(message));
    }
    const Json* result = support::find_member(answer, "result");
    if (result != nullptr && result->is_object()) {
        const Json* is_error = support::find_member(*result, "isError");
        // isError is read by truthiness, so 0, "" or null count as success, while 1 or "yes" count
        // as failure.
        if (is_error != nullptr && is_truthy(*is_error)) {
            std::string text = failure_text(*result);
            return failed(text.empty() ? "quarro bridge failed" : std::move(text));
        }
        // A successful result is passed on whole, as the answer to the tool call.
        return Decided{*result};
    }
    return failed("quarro bridge returned no result");
}

BridgeVerdict interpret_bridge_answer(std::string_view line) {
    // Invalid UTF-8 is replaced rather than rejected, so only broken JSON or a top level that is
    // not an object fail here.
    const auto answer = support::parse_json(support::decode_utf8_lossy(line));
    if (!answer) return failed("quarro bridge sent invalid JSON");
    if (!answer->is_object()) return failed("quarro bridge sent an invalid response");
    return interpret_bridge_object(*answer);
}

std::string undecided_message(std::size_t transport_failures,
                              const std::vector<std::string>& not_exported_messages) {
    // Transport failures with no not-exported answer mean no bridge could be reached; a single
    // not-exported answer switches to the hints below.
    if (transport_failures > 0 && not_exported_messages.empty()) {
        return "no running quarro bridge for this session — run `quarro` from the project "
               "checkout";
    }
    // The longest worktree hint; of equally long ones the last.
    const std::string* hint = nullptr;
    for (const std::string& message : not_exported_messages) {
        if (message.find("git worktree") == std::string::npos) continue;
        // The >= lets a later message of equal length replace an earlier one; e.g. of two 40-byte
        // hints the second is kept.
        if (hint == nullptr || message.size() >= hint->size()) hint = &message;
    }
    if (hint != nullptr) return *hint;
    return "this repository is not a live quarro export; run `quarro` from the project checkout";
}

}  // namespace mcp
