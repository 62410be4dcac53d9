/*
 * Text helpers for tool arguments: describing a JSON value, or keeping at most a given number of
 * characters.
 */
#include "bridge/json_text.hpp"

#include "support/utf8.hpp"

namespace bridge {

std::string describe_argument(const Json* value) {
    if (value == nullptr) return std::string();
    return support::describe_json(value);
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    // Invalid UTF-8 is decoded lossily first, so the cut never splits a character; limit 2 on
    // "héllo" gives "hé".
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
