// Lossy decoding, trimming and splitting on arbitrary bytes: the output is
// valid UTF-8, decoding is idempotent, trimming is idempotent and splitting
// yields trimmed, non-empty fields without white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool contains_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        if (support::is_white_space(support::decode_code_point(text, i, length))) return true;
        i += length;
    }
    return false;
}

// `part` is a view into `whole`.
bool is_part_of(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = support::decode_utf8_lossy(bytes);
    check(support::is_valid_utf8(text));
    check(support::decode_utf8_lossy(text) == text);
    if (support::is_valid_utf8(bytes)) check(text == bytes);
    check(support::count_code_points(text) <= text.size());

    const std::string_view trimmed = support::trim(text);
    check(is_part_of(trimmed, text));
    check(support::is_valid_utf8(trimmed));
    check(support::trim(trimmed) == trimmed);
    check(support::trim_start(support::trim_end(text)) == trimmed);
    if (!trimmed.empty()) {
        std::size_t length = 0;
        check(!support::is_white_space(support::decode_code_point(trimmed, 0, length)));
    }

    std::size_t field_bytes = 0;
    for (std::string_view field : support::split_white_space(text)) {
        check(!field.empty() && is_part_of(field, text));
        check(support::is_valid_utf8(field));
        check(support::trim(field) == field);
        check(!contains_white_space(field));
        field_bytes += field.size();
    }
    check(field_bytes <= trimmed.size());
    check((field_bytes == 0) == trimmed.empty());

    // What a terminal is shown: valid UTF-8 without C0, DEL or C1 controls,
    // and unchanged for text that needs no escape.
    const std::string shown = support::terminal_text(bytes);
    check(support::is_valid_utf8(shown));
    for (std::size_t i = 0; i < shown.size();) {
        std::size_t length = 0;
        const char32_t c = support::decode_code_point(shown, i, length);
        check(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f));
        i += length;
    }
    if (bytes.find_first_of("\\\x7f") == std::string_view::npos && support::is_valid_utf8(bytes)) {
        bool plain = true;
        for (const char ch : bytes)
            plain = plain && static_cast<unsigned char>(ch) >= 0x20;
        if (plain && shown.size() == bytes.size()) check(shown == bytes);
    }
    return 0;
}
