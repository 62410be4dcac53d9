#include "bridge/json_text.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace bridge {

std::size_t json_nesting_depth(std::string_view bytes) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : bytes) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<Json> parse_json(std::string_view bytes) {
    if (json_nesting_depth(bytes) > k_max_json_depth) return std::nullopt;
    // Without exceptions a malformed text parses to a "discarded" value.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string compact_json(const Json& value) {
    // nlohmann keeps object members in a std::map<std::string, ...>, whose order
    // is the byte order of the names. Text that is not UTF-8 cannot reach here
    // from a parsed request; replacing it keeps dump() from throwing regardless.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_value(const Json* value) {
    if (value == nullptr || value->is_null()) return "None";
    if (value->is_string()) return value->get_ref<const std::string&>();
    if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
    return compact_json(*value);
}

std::string describe_argument(const Json* value) {
    if (value == nullptr) return std::string();
    return describe_value(value);
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    const std::string valid = support::decode_utf8_lossy(text);
    std::size_t pos = 0;
    for (std::size_t count = 0; count < limit && pos < valid.size(); ++count) {
        std::size_t length = 0;
        support::decode_code_point(valid, pos, length);
        pos += length;
    }
    return valid.substr(0, pos);
}

}  // namespace bridge
