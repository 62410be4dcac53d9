/*
 * Resolves the agent account's uid and home directory. The uid comes from `id -u`, and /etc/passwd
 * is read only when id cannot be found. The home comes from `getent passwd`, and /etc/passwd is
 * read whenever getent fails or its output lacks a home. Both file readings share first_match,
 * which splits each line into colon-separated fields and returns the first answer a visitor gives.
 */
#include "cli/agent_account.hpp"

#include <type_traits>
#include <vector>

#include "cli/decimal.hpp"
#include "cli/run_step.hpp"
#include "cli/usage.hpp"
#include "names/shared_names.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// The first non-empty answer of `visit` for the fields of the passwd lines,
// taken in file order.
template <class Visit>
auto first_match(std::string_view text, Visit visit)
    -> std::invoke_result_t<Visit, const std::vector<std::string_view>&> {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline is still read, because its end is set to the end of the
        // text.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first line that yields a value wins, so later lines naming the same user are
        // ignored.
        if (auto found = visit(support::split(line, ':'))) return found;
        start = end + 1;
    }
    // Empty text, or no matching line, gives an empty result.
    return {};
}

// Runs a lookup program with its output captured and standard input closed.
support::Result<support::ProcessOutput, support::ProcessError> run_lookup(
    std::vector<std::string> argv) {
    return support::run_process(command_spec(std::move(argv), support::StreamMode::null,
                                             support::StreamMode::capture,
                                             support::StreamMode::capture));
}

// /etc/passwd as UTF-8 text; absent when unreadable or not UTF-8.
std::optional<std::string> read_passwd() {
    auto bytes = support::read_file(k_passwd_path);
    // A file that is not valid UTF-8 is treated like one that cannot be read.
    if (!bytes || !support::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

Stop user_not_found() {
    return stop_with("user " + std::string(names::k_agent_user) + " not found");
}

support::Result<std::uint32_t, Stop> uid_from_passwd() {
    const auto text = read_passwd();
    if (!text) return support::fail(user_not_found());
    const auto uid = find_uid_in_passwd(*text, names::k_agent_user);
    if (!uid) return support::fail(user_not_found());
    return *uid;
}

}  // namespace

std::optional<std::string> find_home_in_passwd(std::string_view text, std::string_view user) {
    return first_match(text, [&](const std::vector<std::string_view>& fields) {
        std::optional<std::string> home;
        // The sixth field is the home. For example, "agent:x:999:999::/var/lib/agent:/bin/sh"
        // gives "/var/lib/agent". A line with fewer than six fields is skipped.
        if (fields.size() >= 6 && fields[0] == user) home = std::string(fields[5]);
        return home;
    });
}

std::optional<std::uint32_t> find_uid_in_passwd(std::string_view text, std::string_view user) {
    return first_match(text, [&](const std::vector<std::string_view>& fields) {
        std::optional<std::uint32_t> uid;
        // When the third field does not parse, the answer stays empty, and the search goes on to
        // later lines.
        if (fields.size() >= 3 && fields[0] == user) uid = parse_decimal_u32(fields[2]);
        return uid;
    });
}

support::Result<std::uint32_t, Stop> resolve_agent_uid() {
    auto ran = run_lookup({"id", "-u", std::string(names::k_agent_user)});
    if (!ran) {
        // Only a missing id program falls back to the file. Any other failure to start id stops
        // with its OS error.
        if (ran.error().kind == support::ProcessFailure::not_found) return uid_from_passwd();
        return support::fail(stop_with("could not run id: " + ran.error().os.message()));
    }
    const support::ProcessOutput& out = *ran;
    if (!out.success()) {
        // id explains itself; its words are passed on unchanged.
        if (!out.stderr_bytes.empty())
            return support::fail(
                Stop{support::decode_utf8_lossy(out.stderr_bytes), k_exit_failure});
        return support::fail(
            stop_with("could not resolve the uid of " + std::string(names::k_agent_user)));
    }
    const std::string text = support::decode_utf8_lossy(out.stdout_bytes);
    // id prints the number followed by a newline, so the text is trimmed before parsing.
    const auto uid = parse_decimal_u32(support::trim(text));
    if (!uid)
        return support::fail(
            stop_with("could not parse the uid of " + std::string(names::k_agent_user)));
    return *uid;
}

std::optional<std::string> lookup_agent_home() {
    auto ran = run_lookup({"getent", "passwd", std::string(names::k_agent_user)});
    // A getent that cannot run, exits unsuccessfully, or prints no usable home falls through to
    // the file.
    if (ran && ran->success()) {
        if (auto home = find_home_in_passwd(support::decode_utf8_lossy(ran->stdout_bytes),
                                            names::k_agent_user))
            return home;
    }
    const auto text = read_passwd();
    if (!text) return std::nullopt;
    return find_home_in_passwd(*text, names::k_agent_user);
}

}  // namespace cli
