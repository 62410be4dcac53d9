// The report of `quarro doctor`: text for people, one JSON document for tools.
#include "cli/doctor.hpp"
#include "cli/stop.hpp"
#include "support/json.hpp"

namespace cli {

std::string_view status_word(CheckStatus status) {
    switch (status) {
        case CheckStatus::ok:
            return "ok";
        case CheckStatus::warn:
            return "warn";
        case CheckStatus::fail:
            return "FAIL";
    }
    // Reached only for a value outside the three enumerators, which is then shown as FAIL.
    return "FAIL";
}

std::string render_text(const std::vector<CheckSection>& sections) {
    std::string out;
    for (const CheckSection& section : sections) {
        if (!out.empty()) out += "\n";
        out += section.title + ":\n";
        for (const CheckResult& check : section.checks) {
            std::string word(status_word(check.status));
            // Pads the status word to five characters so the names line up: "ok" becomes "ok   "
            // and "FAIL" becomes "FAIL ".
            word.resize(5, ' ');
            out += word + check.name + ": " + check.detail + "\n";
            // A fix line follows only warnings and failures, indented under the status column.
            if (check.status != CheckStatus::ok) out += "     fix: " + check.fix + "\n";
        }
    }
    return out;
}

std::string render_json(const std::vector<CheckSection>& sections) {
    // All sections are flattened into one array, and each entry carries its section title.
    support::Json checks = support::Json::array();
    for (const CheckSection& section : sections)
        for (const CheckResult& check : section.checks)
            checks.push_back({
                {"section", section.title},
                {"name", check.name},
                {"status", std::string(status_word(check.status))},
                {"detail", check.detail},
                {"fix", check.status == CheckStatus::ok ? support::Json(nullptr)
                                                        : support::Json(check.fix)},
            });
    const support::Json document = {
        {"ok", doctor_exit_status(sections) == k_exit_success},
        {"checks", std::move(checks)},
    };
    return support::write_json(document, support::JsonLayout::indented) + "\n";
}

int doctor_exit_status(const std::vector<CheckSection>& sections) {
    // The first failed check decides the status; warnings alone still give success.
    for (const CheckSection& section : sections)
        for (const CheckResult& check : section.checks)
            if (check.status == CheckStatus::fail) return k_exit_failure;
    return k_exit_success;
}

}  // namespace cli
