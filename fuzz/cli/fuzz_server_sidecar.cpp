// The server sidecar's parser: the agent's own service writes the file that
// `quarro` reads before it asks root for anything. Whatever the bytes, the
// parser gives the three members or one line of reason, never a crash or an
// exception; what it accepts round-trips: a sidecar made of the members it
// gave parses to the same members.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/server_sidecar.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // read_server_sidecar hands the parser only valid UTF-8; the parser must
    // also survive the rest.
    const auto parsed = cli::parse_server_sidecar(text);
    if (!parsed) {
        check(!parsed.error().empty());
        check(parsed.error().find('\n') == std::string::npos);
        return 0;
    }
    if (!support::is_valid_utf8(text)) return 0;
    const support::Json again = {{"url", parsed->url},
                                 {"password", parsed->password},
                                 {"projects_root", parsed->projects_root}};
    const auto reparsed = cli::parse_server_sidecar(support::write_json(again));
    check(reparsed.ok() && *reparsed == *parsed);
    return 0;
}
