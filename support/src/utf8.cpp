/*
 * Validates, repairs, decodes and encodes UTF-8, and trims or splits text at Unicode white space.
 * well_formed_length is the validity check behind decode_utf8_lossy, valid_sequence_length and
 * is_valid_utf8, while decode_code_point assumes its input already passed it. The white-space
 * helpers decide on raw bytes first and decode only candidate sequences; every view returned
 * points into the caller's text.
 */
#include "support/utf8.hpp"

namespace support {
namespace {

constexpr char k_replacement[] = "\xEF\xBF\xBD";

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at `i`, or 0 when ill-formed;
// `consumed` then receives the length of the maximal subpart to replace (>= 1).
std::size_t well_formed_length(std::string_view s, std::size_t i, std::size_t& consumed) {
    // Lead bytes 0x80-0xC1 and 0xF5-0xFF never start a sequence. The narrowed second-byte bounds
    // reject overlong forms after 0xE0 and 0xF0, surrogates after 0xED, and values above U+10FFFF
    // after 0xF4.
    const unsigned char lead = byte_at(s, i);
    consumed = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Running out of input counts as ill-formed.
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte_at(s, i + k);
        const bool fits = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!fits) return 0;
        // consumed grows with each accepted byte, so a cut-off E2 82 followed by "A" becomes one
        // replacement then "A", while F0 80 fails at the second byte and becomes two replacements.
        consumed = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for runs of ASCII.
        std::size_t start = i;
        while (i < bytes.size() && byte_at(bytes, i) < 0x80)
            ++i;
        out.append(bytes.substr(start, i - start));
        if (i == bytes.size()) break;
        std::size_t consumed = 0;
        const std::size_t len = well_formed_length(bytes, i, consumed);
        if (len != 0) {
            // Valid sequences are copied byte for byte, so valid input comes back unchanged.
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(k_replacement);
            i += consumed;
        }
    }
    return out;
}

std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos) {
    std::size_t consumed = 0;
    return well_formed_length(bytes, pos, consumed);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t len = well_formed_length(bytes, i, consumed);
        // Any ill-formed sequence fails the whole text; empty text is valid.
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes from the lead byte alone without checking the following bytes, so pos must lie inside
// text and start a well-formed sequence. E2 80 8B gives ((0x2 << 6 | 0x00) << 6) | 0x0B = 0x200B.
char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t& length) {
    const unsigned char lead = byte_at(text, pos);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    char32_t c = 0;
    if (lead < 0xE0) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        c = lead & 0x0F;
    } else {
        length = 4;
        c = lead & 0x07;
    }
    // If text ends early, length still gives the full length and the missing bits are absent from
    // the result.
    for (std::size_t k = 1; k < length && pos + k < text.size(); ++k)
        c = (c << 6) | (byte_at(text, pos + k) & 0x3F);
    return c;
}

// Writes one to four bytes chosen by range: 0x20AC becomes E2 82 AC.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Counts bytes that are not continuation bytes, which equals the code points for valid UTF-8: C3
// A9 counts 1.
std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text)
        if (!is_continuation(static_cast<unsigned char>(ch))) ++n;
    return n;
}

namespace {

// Length of the White_Space character at `pos`, or 0. ASCII is decided without
// decoding; other White_Space characters start with 0xC2, 0xE1, 0xE2 or 0xE3.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const unsigned char b = byte_at(text, pos);
    if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
    // 0xC2 starts the two-byte candidates U+0085 and U+00A0; the other three leads start
    // three-byte ones.
    const std::size_t len = b == 0xC2 ? 2 : 3;
    // Only a well-formed sequence counts: in text that is not valid UTF-8, a
    // lead byte followed by non-continuation bytes is not white space.
    if (pos + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if (!is_continuation(byte_at(text, pos + k))) return 0;
    std::size_t decoded = 0;
    return is_white_space(decode_code_point(text, pos, decoded)) ? len : 0;
}

// Start of the character that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) {
    // end must be above 0; the walk stops at index 0 even if that byte is a continuation byte.
    std::size_t p = end - 1;
    while (p > 0 && is_continuation(byte_at(text, p)))
        --p;
    return p;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t w = white_space_at(text, i);
        if (w == 0) break;
        i += w;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = previous_start(text, end);
        // A character is trimmed only if white space spans exactly from its start to end, so stray
        // continuation bytes stop the trim; "a" followed by E3 80 80 trims to "a".
        if (white_space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

// Runs of white space separate fields, so no field is empty: "  a  b " gives "a" and "b", and
// all-space text gives none.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t field_start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t w = white_space_at(text, i);
        if (w != 0) {
            if (field_start != std::string_view::npos) {
                fields.push_back(text.substr(field_start, i - field_start));
                field_start = std::string_view::npos;
            }
            i += w;
        } else {
            if (field_start == std::string_view::npos) field_start = i;
            ++i;
        }
    }
    if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
    return fields;
}

}  // namespace support
