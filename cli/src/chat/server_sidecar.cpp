#include "cli/server_sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <optional>

#include "cli/path_bytes.hpp"
#include "cli/usage.hpp"
#include "names/shared_names.hpp"
#include "support/file.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// A sidecar is a few hundred bytes.
constexpr std::size_t k_max_sidecar_bytes = 64 * 1024;

// "syntax error ... at line <n> column <m>" from the reader's
// "parse error at line <n>, column <m>: syntax error ...". When the reason
// carries no position, the byte offset is turned into one.
std::string describe_parse_error(const support::JsonError& error, std::string_view text) {
    std::string_view message = error.reason;
    constexpr std::string_view k_marker = "parse error at line ";
    std::size_t line = 0;
    std::size_t column = 0;
    std::string_view detail = message;
    const std::size_t at = message.find(k_marker);
    if (at != std::string_view::npos &&
        std::sscanf(std::string(message.substr(at + k_marker.size())).c_str(), "%zu, column %zu",
                    &line, &column) == 2) {
        const std::size_t colon = message.find(": ", at);
        detail = colon == std::string_view::npos ? std::string_view() : message.substr(colon + 2);
    } else {
        const std::size_t end = std::min<std::size_t>(*error.byte, text.size());
        line = 1;
        column = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
    }
    return std::string(detail) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

support::Result<support::Json, std::string> parse_json(std::string_view text) {
    auto value = support::parse_json(text);
    if (value) return std::move(value).value();
    if (!value.error().byte) return support::fail("invalid JSON: " + value.error().reason);
    return support::fail("invalid JSON: " + describe_parse_error(value.error(), text));
}

bool is_plain_http_url(std::string_view url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

Stop read_error(const std::string& path, const std::string& error) {
    return stop_with("could not read server sidecar at " + path + ": " + error);
}

}  // namespace

support::Result<SidecarFields, std::string> parse_server_sidecar(std::string_view text) {
    TRY_ASSIGN(const support::Json value, parse_json(text));
    if (!value.is_object()) return support::fail(std::string("expected a JSON object"));
    const std::array<std::pair<const char*, std::string SidecarFields::*>, 3> members{{
        {"url", &SidecarFields::url},
        {"password", &SidecarFields::password},
        {"projects_root", &SidecarFields::projects_root},
    }};
    SidecarFields fields;
    for (const auto& [key, member] : members) {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return support::fail("missing string field `" + std::string(key) + "`");
        fields.*member = found->get_ref<const std::string&>();
    }
    return fields;
}

support::Result<ServerSidecar, Stop> read_server_sidecar(const std::string& path) {
    // The agent's service owns the directory: the file is opened once, without
    // waiting on a FIFO, and its type, size, group and bytes all come from
    // that one descriptor.
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd) {
        const support::OsError error = support::last_os_error();
        // There but closed to the human: say why it cannot be read.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return support::fail(read_error(path, error.message()));
    }
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return support::fail(stop_with("no server sidecar at " + path +
                                       " \u2014 start the server with: sudo systemctl start " +
                                       std::string(names::k_agent_user)));
    auto bytes = support::read_up_to(fd.get(), k_max_sidecar_bytes);
    if (!bytes) return support::fail(read_error(path, bytes.error().message()));
    if (bytes->size() > k_max_sidecar_bytes)
        return support::fail(read_error(path, "larger than 64 KiB"));
    if (!support::is_valid_utf8(*bytes))
        return support::fail(read_error(path, "stream did not contain valid UTF-8"));
    auto fields = parse_server_sidecar(*bytes);
    if (!fields)
        return support::fail(
            stop_with("invalid server sidecar at " + path + ": " + fields.error()));
    // The agent's service writes the file: where exports go is the
    // machine's setting, and the sidecar merely has to agree with it.
    if (fields->projects_root != names::k_coding_root)
        return support::fail(
            stop_with("the server sidecar at " + path + " names the coding root " +
                      display(fields->projects_root) + ", but this machine's is " +
                      std::string(names::k_coding_root) + " \u2014 refusing to export there; set " +
                      "OPENCODE_AGENT_CODING_ROOT of the agent server's service back to " +
                      std::string(names::k_coding_root)));
    // The URL becomes an argument of curl and of the chat, both run as the
    // human: only a plain http(s) URL, never something an option parser
    // could take for an option.
    if (!is_plain_http_url(fields->url))
        return support::fail(stop_with("the server sidecar at " + path + " names the server URL " +
                                       display(fields->url) +
                                       ", which is not a plain http:// or https:// URL"));
    const std::uint32_t gid = st.st_gid;
    return ServerSidecar{std::move(*fields), gid};
}

}  // namespace cli
