// find_pull_request_url and match_pull_request_url on arbitrary bytes: what is
// found is a whole pull-request URL taken from one line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/pull_request_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto length = policy::match_pull_request_url(input);
    if (length) {
        if (*length > input.size()) std::abort();
        if (!policy::is_pull_request_url(input.substr(0, *length))) std::abort();
    }
    const auto found = policy::find_pull_request_url(input);
    if (found) {
        if (!policy::is_pull_request_url(*found)) std::abort();
        if (found->find('\n') != std::string::npos) std::abort();
        if (input.find(*found) == std::string_view::npos) std::abort();
    }
    return 0;
}
