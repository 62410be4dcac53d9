/*
 * Splits text at every separator into views of the input, keeping empty pieces: "a,,b" gives "a",
 * "", "b", and "" gives one empty piece.
 */
#include "support/text.hpp"

namespace support {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace support
