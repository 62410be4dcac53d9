#include "support/terminal_text.hpp"

#include "support/utf8.hpp"

namespace support {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

// Byte 0x1B becomes the four characters \x1b, in lowercase.
void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += k_hex[byte >> 4];
    out += k_hex[byte & 0x0F];
}

void append_code_point_escape(std::string& out, char32_t c) {
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const char32_t digit = (c >> shift) & 0x0F;
        if (leading && digit == 0 && shift > 12) continue;  // at least four digits
        leading = false;
        out += k_hex[digit];
    }
    out += '}';
}

// Format characters that change the order or the lines of what a terminal
// shows, so that a name could pose as another.
bool is_layout_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                append_byte_escape(out, byte);
            } else if (byte == '\\') {
                out += "\\\\";
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = valid_sequence_length(bytes, i);
        // Only the lead byte is escaped, so a valid sequence right after a broken one still
        // prints.
        if (length == 0) {
            append_byte_escape(out, byte);
            ++i;
            continue;
        }
        std::size_t decoded = 0;
        const char32_t c = decode_code_point(bytes, i, decoded);
        // A C1 control comes from a two-byte sequence, and both bytes are escaped rather than the
        // code point.
        if (c >= 0x80 && c <= 0x9F) {
            for (std::size_t k = 0; k < length; ++k)
                append_byte_escape(out, static_cast<unsigned char>(bytes[i + k]));
        } else if (is_layout_control(c)) {
            append_code_point_escape(out, c);
        } else {
            out.append(bytes.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace support
