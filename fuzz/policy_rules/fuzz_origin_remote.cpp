// parse_origin_remote on arbitrary bytes: never crashes, and whatever it
// accepts has the promised shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/origin_remote.hpp"

namespace {

// Name bytes are ASCII letters, digits, '.', '_' and '-'; any other byte, including every
// non-ASCII byte, fails.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

void check_name(std::string_view name) {
    // Empty, ".", ".." and a leading '-' are refused before any byte is looked at.
    if (name.empty() || name == "." || name == ".." || name.front() == '-') std::abort();
    for (const char c : name)
        if (!is_name_byte(c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto remote = policy::parse_origin_remote(input);
    if (!remote.ok()) {
        // Any refusal must be of kind error; every other refusal kind aborts.
        if (remote.error().kind != policy::RefusalKind::error) std::abort();
        return 0;
    }
    check_name(remote->owner);
    check_name(remote->repo);
    if (remote->url.size() > policy::k_max_remote_url_bytes) std::abort();
    // The URL must occur verbatim in the input.
    if (input.find(remote->url) == std::string_view::npos) std::abort();
    // Parsing the result again gives the same answer.
    const auto again = policy::parse_origin_remote(remote->url);
    // Parsing the URL alone must give back an equal remote.
    if (!again.ok() || !(*again == *remote)) std::abort();
    return 0;
}
