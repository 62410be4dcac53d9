// Recognising a pull-request URL of GITHUB_HOST:
// https://HOST/OWNER/REPO/pull/NUMBER, OWNER and REPO of [A-Za-z0-9._-]+.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace policy {

// The length of the pull-request URL that begins `text`, up to the last digit
// of its number; what follows does not matter.
std::optional<std::size_t> match_pull_request_url(std::string_view text);

// True when the whole text is one pull-request URL.
bool is_pull_request_url(std::string_view text);

// The first pull-request URL in a multi-line text (gh's output), never
// spanning lines.
std::optional<std::string> find_pull_request_url(std::string_view text);

}  // namespace policy
