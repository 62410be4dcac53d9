/*
 * Replaces every @name@ placeholder in the text with its value, one pass over the whole text for
 * each entry in values.
 */
#include "vm/templates.hpp"

namespace vm {

std::string render_template(std::string_view text, const TemplateValues& values) {
    std::string out(text);
    for (const auto& [name, value] : values) {
        const std::string placeholder = "@" + name + "@";
        std::string next;
        next.reserve(out.size());
        std::size_t from = 0;
        // Each pass copies the text between matches into a new string, so a value is never
        // searched again in the same pass; for example "a@n@b@n@" with n set to "x" gives "axbx".
        for (;;) {
            const std::size_t found = out.find(placeholder, from);
            if (found == std::string::npos) break;
            next.append(out, from, found - from);
            next += value;
            from = found + placeholder.size();
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

}  // namespace vm
