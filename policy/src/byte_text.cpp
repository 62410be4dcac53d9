#include "byte_text.hpp"

#include "support/utf8.hpp"

namespace policy::detail {
namespace {

// True when `piece` is exactly one well-formed UTF-8 character with the
// White_Space property.
bool is_white_space_character(std::string_view piece) {
    if (piece.empty() || !support::is_valid_utf8(piece)) return false;
    std::size_t length = 0;
    const char32_t c = support::decode_code_point(piece, 0, length);
    return length == piece.size() && support::is_white_space(c);
}

// Length of the White_Space character starting at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    for (std::size_t length = 1; length <= 4 && pos + length <= text.size(); ++length)
        if (is_white_space_character(text.substr(pos, length))) return length;
    return 0;
}

// Length of the White_Space character ending at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length)
        if (is_white_space_character(text.substr(end - length, length))) return length;
    return 0;
}

}  // namespace

std::string_view trim_bytes(std::string_view bytes) {
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        const std::size_t w = white_space_at(bytes, begin);
        if (w == 0) break;
        begin += w;
    }
    std::size_t end = bytes.size();
    while (end > begin) {
        const std::size_t w = white_space_before(bytes, end);
        if (w == 0 || end - w < begin) break;
        end -= w;
    }
    return bytes.substr(begin, end - begin);
}

}  // namespace policy::detail
