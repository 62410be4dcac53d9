/*
 * Wraps nlohmann::json parsing and pretty-printing so that exceptions come back as error strings,
 * with the library's bracketed identifier removed from the message.
 */
#include "vm/json.hpp"

namespace vm {

namespace {

// "[json.exception.parse_error.101] parse error at ..." without the bracketed
// identifier, which says nothing to a reader.
std::string plain_message(const char* what) {
    // Only a leading "[" followed later by "] " is trimmed; any other message, including an empty
    // one, is returned whole.
    std::string_view text = what;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

}  // namespace

support::Result<nlohmann::json, std::string> parse_json(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return support::fail(plain_message(e.what()));
    }
}

support::Result<std::string, std::string> pretty_json(const nlohmann::json& value) {
    try {
        // dump throws type_error for strings that are not valid UTF-8; that exception is caught
        // here.
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return support::fail(plain_message(e.what()));
    }
}

}  // namespace vm
