/*
 * Decides whether a JSON value counts as true: null and discarded are false, booleans count as
 * they are, numbers count when non-zero, and strings, arrays, objects and binary values count when
 * non-empty.
 */
#include "mcp/truthiness.hpp"

namespace mcp {

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    // No listed value type reaches this line.
    return false;
}

}  // namespace mcp
