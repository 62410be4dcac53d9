#include "support/json.hpp"

#include <exception>

namespace support {
namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// The offset of the bracket that nests deeper than `limit`, or npos. Brackets
// inside strings do not count; for text that is not JSON the answer does not
// matter, since the parser refuses it anyway.
std::size_t too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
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
                if (++depth > limit) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

// "[json.exception.parse_error.101] parse error at ..." without the bracketed
// identifier, which says nothing to a reader.
std::string plain_reason(const char* what) {
    std::string_view text = what;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

int indent_of(JsonLayout layout) {
    return layout == JsonLayout::indented ? 2 : -1;
}

}  // namespace

Result<Json, JsonError> parse_json(std::string_view text) {
    // The library skips a leading byte order mark; JSON text has none.
    if (text.starts_with(k_byte_order_mark))
        return fail(JsonError{"a byte order mark before the value", 0});
    // JSON text never holds a NUL byte (inside a string it must be escaped as
    // \u0000); the library takes one for the end of the input and accepts
    // whatever came before it.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return fail(JsonError{"a NUL byte", nul + 1});
    if (const std::size_t deep = too_deep_at(text, k_max_json_depth);
        deep != std::string_view::npos) {
        return fail(JsonError{"nested deeper than " + std::to_string(k_max_json_depth) + " levels",
                              deep + 1});
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        return fail(JsonError{plain_reason(error.what()), error.byte});
    } catch (const std::exception& error) {
        return fail(JsonError{plain_reason(error.what()), std::nullopt});
    }
}

std::string write_json(const Json& value, JsonLayout layout) {
    return value.dump(indent_of(layout), ' ', /*ensure_ascii=*/false,
                      Json::error_handler_t::replace);
}

Result<std::string> write_json_strict(const Json& value, JsonLayout layout) {
    try {
        return value.dump(indent_of(layout), ' ', /*ensure_ascii=*/false,
                          Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        return fail_message(plain_reason(error.what()));
    }
}

const Json* find_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end()) return nullptr;
    return &*it;
}

std::string describe_json(const Json* value) {
    if (value == nullptr || value->is_null()) return "None";
    if (value->is_string()) return value->get_ref<const std::string&>();
    if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
    return write_json(*value);
}

}  // namespace support
