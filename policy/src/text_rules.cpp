#include "policy/text_rules.hpp"

#include "support/utf8.hpp"

namespace policy {

Checked<void> check_title(std::string_view title) {
    if (support::trim(title).empty()) return refuse("title must not be empty");
    if (title.find_first_of("\r\n") != std::string_view::npos)
        return refuse("title must be a single line");
    return {};
}

}  // namespace policy
