/*
 * Checks pull request title and body text. Both must be valid UTF-8 free of C0 and C1 control
 * characters and bidirectional formatting controls. The body may additionally contain tab, LF and
 * CR, while the title must be non-blank, a single line and has no exceptions.
 */
#include "policy/text_rules.hpp"

#include <fmt/format.h>

#include <string>

#include "support/utf8.hpp"

namespace policy {
namespace {

bool is_control(char32_t c) {
    // These are the C0 range, DEL and the C1 range U+0080 to U+009F, tested as code points, not
    // bytes.
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

bool is_bidirectional_control(char32_t c) {
    // These are the embedding and override controls U+202A to U+202E and the isolates U+2066 to
    // U+2069.
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The first character of `text` that is neither allowed by `allowed` nor
// free of control meaning, named for the refusal.
Checked<void> refuse_controls(std::string_view what, std::string_view text,
                              std::string_view allowed) {
    // Validating first means each decode step sees a well-formed sequence.
    if (!support::is_valid_utf8(text)) return refuse(std::string(what) + " is not valid UTF-8");
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t c = support::decode_code_point(text, pos, length);
        pos += length;
        // Only ASCII can be allowed, so "\t" passes in a body but U+0085 never does.
        if (c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
        // The code point is printed in hex with at least four digits, so a tab in a title reports
        // "U+0009".
        if (is_control(c))
            return refuse(fmt::format("{} contains the control character U+{:04X}", what,
                                      static_cast<std::uint32_t>(c)));
        if (is_bidirectional_control(c))
            return refuse(fmt::format("{} contains the bidirectional control U+{:04X}", what,
                                      static_cast<std::uint32_t>(c)));
    }
    return {};
}

}  // namespace

Checked<void> check_title(std::string_view title) {
    // A whitespace-only title is refused. CR and LF are tested before the control scan, so a line
    // break gets the single-line message instead of a control-character one.
    if (support::trim(title).empty()) return refuse("title must not be empty");
    if (title.find_first_of("\r\n") != std::string_view::npos)
        return refuse("title must be a single line");
    return refuse_controls("title", title, {});
}

Checked<void> check_body(std::string_view body) {
    return refuse_controls("body", body, "\t\n\r");
}

}  // namespace policy
