#include <exception>

#include "mcp/json.hpp"

namespace mcp {
namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// True when arrays and objects nest deeper than `limit`. Brackets inside
// strings do not count; for text that is not JSON the answer does not matter,
// since the parser refuses it anyway.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    // The library skips a leading byte order mark; JSON text has none.
    if (text.starts_with(k_byte_order_mark)) return std::nullopt;
    // JSON text never holds a NUL byte (inside a string it must be escaped as
    // \u0000); the library would take one for the end of the input and accept
    // whatever came before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (nests_deeper_than(text, k_max_json_depth)) return std::nullopt;
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

support::Result<std::string> encode_json(const Json& value) {
    try {
        return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        return support::fail_message(error.what());
    }
}

const Json* find_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end()) return nullptr;
    return &*it;
}

}  // namespace mcp
