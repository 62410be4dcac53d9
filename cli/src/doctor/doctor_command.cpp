// quarro doctor [--json]: every check, one report, and the exit status.
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"
#include "doctor/checks.hpp"
#include "policy/canonical_path.hpp"

namespace cli {
namespace doctor {

std::optional<support::ProcessOutput> run_quietly(std::vector<std::string> argv) {
    support::ProcessSpec spec;
    // argv must not be empty, since front() on an empty vector is undefined.
    spec.program = argv.front();
    spec.argv = std::move(argv);
    spec.set_environment = {{"LC_ALL", "C"}};
    spec.stdin_mode = support::StreamMode::null;
    spec.stdout_mode = support::StreamMode::capture;
    spec.stderr_mode = support::StreamMode::capture;
    spec.time_limit = k_check_time_limit;
    // 1 << 20 is 1,048,576 bytes of captured output.
    spec.output_limit = 1 << 20;
    auto ran = support::run_process(spec);
    if (!ran) return std::nullopt;
    return std::move(*ran);
}

CheckResult ok(std::string name, std::string detail) {
    return {std::move(name), CheckStatus::ok, std::move(detail), ""};
}

CheckResult warn(std::string name, std::string detail, std::string fix) {
    return {std::move(name), CheckStatus::warn, std::move(detail), std::move(fix)};
}

CheckResult fail(std::string name, std::string detail, std::string fix) {
    return {std::move(name), CheckStatus::fail, std::move(detail), std::move(fix)};
}

}  // namespace doctor

int run_doctor(DoctorFormat format) {
    doctor::Findings findings;
    // An unresolvable current directory leaves current_directory empty, which project_checks turns
    // into a failure.
    if (auto here = policy::canonicalize(".")) findings.current_directory = std::move(*here);
    // A braced list is evaluated left to right, so agent_checks fills findings before
    // project_checks reads them.
    const std::vector<CheckSection> sections = {
        {"agent server", doctor::agent_checks(findings)},
        {"root steps", doctor::sudo_checks()},
        {"this directory", doctor::project_checks(findings)},
        {"programs", doctor::program_checks()},
        {"quarro vm", doctor::vm_checks()},
    };
    const std::string text =
        format == DoctorFormat::json ? render_json(sections) : render_text(sections);
    // Drops the final newline that both renderers end with before handing the text to say.
    say(std::string_view(text).substr(0, text.size() - 1));
    return doctor_exit_status(sections);
}

}  // namespace cli
