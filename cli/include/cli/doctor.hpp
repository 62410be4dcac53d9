// `quarro doctor`: every precondition of an export and a chat checked at
// once, read-only, each problem with its fix. The checks gather facts; the
// judgements below are pure so that they can be tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class CheckStatus { ok, warn, fail };

// One line of the report. `fix` is empty exactly when the status is ok.
struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::ok;
    std::string detail;
    std::string fix;

    bool operator==(const CheckResult&) const = default;
};

// The checks of one part of the road, under a heading in the text report.
struct CheckSection {
    std::string title;
    std::vector<CheckResult> checks;
};

// "ok", "warn" or "FAIL".
std::string_view status_word(CheckStatus status);

// One line per check: the status word padded to five columns, the name, ": "
// and the detail; a warn or FAIL is followed by an indented "fix: " line.
// Each section starts with its title and a colon, after a blank line
// between sections.
std::string render_text(const std::vector<CheckSection>& sections);

// One JSON document: {"ok": <nothing failed>, "checks": [{"section", "name",
// "status", "detail", "fix"}...]}, "fix" null for an ok check; text that is
// not valid UTF-8 is replaced.
std::string render_json(const std::vector<CheckSection>& sections);

// 0 when no check failed, 1 otherwise (warnings do not fail).
int doctor_exit_status(const std::vector<CheckSection>& sections);

// What the agent server answered: the HTTP status with the sidecar's
// credentials and without any (0 when it did not answer at all).
struct ServerAnswers {
    int with_password = 0;
    int without_password = 0;
};

// The agent server's line: ok only when it answers 200 with the password and
// 401 without.
CheckResult judge_agent_server(const ServerAnswers& answers, std::string_view url,
                               std::string_view service);

// Whether sudo runs one root step, from `sudo -n -l`.
enum class SudoVerdict { without_password, asks_password, not_allowed };

// The verdict for running `program <step> ...` as root from the text of
// `sudo -n -l` (the lines of the rules, "    (root) NOPASSWD: /usr/bin/quarro
// __mount-export *"), given that `sudo -n -l <program> <step>` did (`allowed`)
// or did not allow it. The last rule that covers the step decides whether
// it asks for a password, as in sudoers.
SudoVerdict judge_sudo_step(std::string_view listing, std::string_view program,
                            std::string_view step, bool allowed);

// The kernel release in which `fs_type` (the statfs magic number) gained
// idmapped mounts, as {major, minor}; absent when not known here.
std::optional<std::pair<int, int>> idmap_support_since(long fs_type);

// The name of a file system type (statfs magic), or its number in hex.
std::string fs_type_name(long fs_type);

// {major, minor} of a kernel release such as "6.1.0-18-amd64".
std::optional<std::pair<int, int>> kernel_version(std::string_view release);

}  // namespace cli
