/*
 * Turns one received line into at most one newline-terminated JSON-RPC 2.0 reply.
 * respond_to_request strips a trailing newline, enforces the size limit and parses the text.
 * dispatch_request then answers "ping" and sends "tools/call" for the tool "open_pr" to
 * call_open_pr. call_open_pr runs hooks.open_pr and writes one audit record through hooks.audit
 * for every outcome, then shapes the OpenPrOutcome into a response. Audit lines get a "time" field
 * in whole seconds and are appended to a file descriptor.
 */
#include "bridge/protocol.hpp"

#include <unistd.h>

#include <chrono>

#include "support/utf8.hpp"

namespace bridge {
namespace {

// These caps cut only the copies written to the audit record; the response still carries the full
// message and url.
constexpr std::size_t k_audit_error_chars = 500;
constexpr std::size_t k_audit_repo_chars = 4096;
constexpr std::size_t k_audit_branch_chars = 200;
constexpr std::size_t k_audit_url_chars = 2048;

// Builds the tool-call result: a content array holding one text item, plus an isError flag. Tool
// failures reported this way still travel as successful JSON-RPC responses, not as error objects.
Json tool_result(std::string text, bool is_error) {
    Json item = Json::object();
    item["text"] = std::move(text);
    item["type"] = "text";
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = is_error;
    return result;
}

// A string method is quoted, so foo becomes 'foo'; an absent or non-string method is handed to
// describe_json instead.
std::string method_description(const Json* method) {
    if (method != nullptr && method->is_string())
        return "'" + method->get_ref<const std::string&>() + "'";
    return support::describe_json(method);
}

// Every branch audits exactly once before it returns, so each open_pr call leaves one record. Only
// not_exported becomes a JSON-RPC error; success, error and internal all return a tool result.
Json call_open_pr(const Json& id, const Json& arguments, const ProtocolHooks& hooks) {
    const OpenPrOutcome outcome = hooks.open_pr(arguments);
    Json record = Json::object();
    // Repo and branch are looked up in the raw arguments, which may lack them, and each
    // found-or-null member is run through describe_argument. This means a refused request is still
    // recorded with what the caller asked for.
    const auto add_request = [&] {
        record["repo"] = cut_characters(describe_argument(support::find_member(arguments, "repo")),
                                        k_audit_repo_chars);
        record["branch"] = cut_characters(
            describe_argument(support::find_member(arguments, "branch")), k_audit_branch_chars);
    };
    switch (outcome.kind) {
        case OpenPrOutcome::Kind::success: {
            record["ok"] = true;
            add_request();
            record["url"] = cut_characters(outcome.url, k_audit_url_chars);
            hooks.audit(record);
            Json result_object = Json::object();
            result_object["url"] = outcome.url;
            // The url reaches the caller as JSON text inside the text item, for example
            // {"url":"..."}, not as a structured member.
            return result_response(id, tool_result(support::write_json(result_object), false));
        }
        case OpenPrOutcome::Kind::error:
            record["ok"] = false;
            record["kind"] = "error";
            record["error"] = cut_characters(outcome.message, k_audit_error_chars);
            add_request();
            hooks.audit(record);
            return result_response(id, tool_result(outcome.message, true));
        // The only outcome sent as a JSON-RPC error, with code k_not_exported and a data object
        // marking it as not-exported.
        case OpenPrOutcome::Kind::not_exported: {
            record["ok"] = false;
            record["kind"] = "not-exported";
            record["error"] = cut_characters(outcome.message, k_audit_error_chars);
            add_request();
            hooks.audit(record);
            Json data = Json::object();
            data["quarro"] = "not-exported";
            return error_response(id, k_not_exported, outcome.message, std::move(data));
        }
        // Internal leaves the switch. Its record keeps the category but no repo or branch, and the
        // full message goes only to hooks.log. The caller sees only k_internal_error_text.
        case OpenPrOutcome::Kind::internal:
            break;
    }
    record["ok"] = false;
    record["kind"] = "internal";
    record["error"] = outcome.category;
    hooks.audit(record);
    hooks.log("unexpected error:\n" + outcome.message + "\n");
    return result_response(id, tool_result(k_internal_error_text, true));
}

}  // namespace

// Each factory sets the kind plus only the fields that kind reads in call_open_pr.
OpenPrOutcome OpenPrOutcome::succeeded(std::string url) {
    OpenPrOutcome outcome;
    outcome.kind = Kind::success;
    outcome.url = std::move(url);
    return outcome;
}

OpenPrOutcome OpenPrOutcome::refused(std::string message) {
    OpenPrOutcome outcome;
    outcome.kind = Kind::error;
    outcome.message = std::move(message);
    return outcome;
}

OpenPrOutcome OpenPrOutcome::not_exported(std::string message) {
    OpenPrOutcome outcome;
    outcome.kind = Kind::not_exported;
    outcome.message = std::move(message);
    return outcome;
}

OpenPrOutcome OpenPrOutcome::internal(std::string category, std::string text) {
    OpenPrOutcome outcome;
    outcome.kind = Kind::internal;
    outcome.category = std::move(category);
    outcome.message = std::move(text);
    return outcome;
}

Json result_response(const Json& id, Json result) {
    Json response = Json::object();
    response["id"] = id;
    response["jsonrpc"] = "2.0";
    response["result"] = std::move(result);
    return response;
}

// The "data" member is present only when data is given.
Json error_response(const Json& id, int code, std::string message, std::optional<Json> data) {
    Json error = Json::object();
    error["code"] = code;
    if (data) error["data"] = std::move(*data);
    error["message"] = std::move(message);
    Json response = Json::object();
    response["error"] = std::move(error);
    response["id"] = id;
    response["jsonrpc"] = "2.0";
    return response;
}

// Returns nullopt when no reply should be sent. A non-object request gets an error with a null id,
// because no id can be read from it.
std::optional<Json> dispatch_request(const Json& request, const ProtocolHooks& hooks) {
    if (!request.is_object()) return error_response(nullptr, k_invalid_request, "invalid request");
    const Json* id_member = support::find_member(request, "id");
    // A request without "id" is treated as a notification and gets no reply, even when it names
    // tools/call.
    if (id_member == nullptr) return std::nullopt;
    const Json& id = *id_member;
    const Json* method = support::find_member(request, "method");
    if (method != nullptr && method->is_string() && *method == "tools/call") {
        const Json* params = support::find_member(request, "params");
        if (params == nullptr || !params->is_object())
            return error_response(id, k_invalid_params, "params must be an object");
        const Json* name = support::find_member(*params, "name");
        // Only the tool name "open_pr" is accepted; any other name, or a non-string one, gets
        // "unknown tool".
        if (name == nullptr || !name->is_string() || *name != "open_pr")
            return error_response(id, k_invalid_params, "unknown tool");
        const Json* arguments = support::find_member(*params, "arguments");
        if (arguments == nullptr || !arguments->is_object())
            return error_response(id, k_invalid_params, "arguments must be an object");
        return call_open_pr(id, *arguments, hooks);
    }
    if (method != nullptr && method->is_string() && *method == "ping")
        return result_response(id, Json::object());
    return error_response(id, k_method_not_found,
                          "method not found: " + method_description(method));
}

// Empty input, including a lone newline that is stripped before parsing, fails as a parse error. A
// line longer than the limit is refused before any parsing work.
std::optional<std::string> respond_to_request(std::string_view received,
                                              const ProtocolHooks& hooks) {
    std::optional<Json> response;
    if (received.empty()) {
        response = error_response(nullptr, k_parse_error, "parse error");
    } else {
        // Only one trailing newline is removed before the size check, so a body of exactly
        // k_max_request_bytes followed by "\n" is accepted.
        if (received.back() == '\n') received.remove_suffix(1);
        if (received.size() > k_max_request_bytes) {
            response = error_response(nullptr, k_invalid_request, "request too large");
        } else if (auto request = support::parse_json(received)) {
            response = dispatch_request(*request, hooks);
        } else {
            response = error_response(nullptr, k_parse_error, "parse error");
        }
    }
    if (!response) return std::nullopt;
    return support::write_json(*response) + "\n";
}

// Taking the record by value lets "time" be added without touching the caller's copy; any existing
// "time" member is overwritten.
std::string audit_line(Json record, std::uint64_t now) {
    record["time"] = now;
    return support::write_json(record) + "\n";
}

// A clock before the epoch is written as time 0. The write result is discarded, and a short write
// is not retried.
void write_audit_record(int fd, const Json& record) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const std::string line =
        audit_line(record, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
    // One append of the whole line; a failure must not keep the response back.
    (void)!::write(fd, line.data(), line.size());
}

}  // namespace bridge
