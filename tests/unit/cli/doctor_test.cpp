/*
 * Tests the doctor report and the judgements behind its checks. render_text and render_json turn
 * sections of checks (name, status, detail, fix) into a readable report or a JSON document with an
 * overall ok flag, and doctor_exit_status derives the process status. The judge functions turn raw
 * observations into a status with detail and fix: HTTP answers from the agent server, or a sudo
 * rule listing. kernel_version, idmap_support_since and fs_type_name map release strings and
 * filesystem magic numbers to versions and names.
 */
#include "cli/doctor.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

using cli::CheckResult;
using cli::CheckSection;
using cli::CheckStatus;

// One passing check with no fix, one failure and one warning. The warning's detail holds a lone
// \xff byte so the JSON replacement can be checked.
const std::vector<CheckSection> k_sections = {
    {"agent server",
     {{"agent account", CheckStatus::ok, "opencode-agent (uid 999, gid 995)", ""},
      {"server sidecar", CheckStatus::fail, "no server sidecar at /run/x.json",
       "sudo systemctl start opencode-agent"}}},
    {"quarro vm", {{"passt", CheckStatus::warn, "not found \xff", "sudo apt install passt"}}},
};

// Status words take five columns (ok and FAIL alike), and fixes are indented by the same five. A
// blank line separates sections, and the text report keeps the \xff byte as it is.
TEST(DoctorReport, TextHasOneLinePerCheckAndAFixForEachProblem) {
    EXPECT_EQ(cli::render_text(k_sections),
              "agent server:\n"
              "ok   agent account: opencode-agent (uid 999, gid 995)\n"
              "FAIL server sidecar: no server sidecar at /run/x.json\n"
              "     fix: sudo systemctl start opencode-agent\n"
              "\n"
              "quarro vm:\n"
              "warn passt: not found \xff\n"
              "     fix: sudo apt install passt\n");
}

// Sections are flattened into one checks array that carries a section field per entry. An empty
// fix becomes null, and the \xff byte becomes U+FFFD.
TEST(DoctorReport, JsonCarriesTheSameChecksWithInvalidTextReplaced) {
    const auto document = *support::parse_json(cli::render_json(k_sections));
    EXPECT_EQ(document["ok"], false);
    ASSERT_EQ(document["checks"].size(), 3u);
    EXPECT_EQ(document["checks"][0], (support::Json{{"section", "agent server"},
                                                    {"name", "agent account"},
                                                    {"status", "ok"},
                                                    {"detail", "opencode-agent (uid 999, gid 995)"},
                                                    {"fix", nullptr}}));
    EXPECT_EQ(document["checks"][1]["status"], "FAIL");
    EXPECT_EQ(document["checks"][1]["fix"], "sudo systemctl start opencode-agent");
    EXPECT_EQ(document["checks"][2]["detail"], "not found \ufffd");
}

// Warnings do not fail the run, and an empty report exits 0. In each case the JSON ok flag agrees
// with the exit status.
TEST(DoctorReport, OnlyAFailureFailsTheRun) {
    struct Case {
        std::vector<CheckStatus> statuses;
        int exit;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{CheckStatus::ok, CheckStatus::ok}, 0},
        {{CheckStatus::ok, CheckStatus::warn}, 0},
        {{CheckStatus::warn, CheckStatus::fail}, 1},
    };
    for (const Case& c : cases) {
        CheckSection section{"s", {}};
        for (const CheckStatus status : c.statuses)
            section.checks.push_back({"n", status, "d", status == CheckStatus::ok ? "" : "f"});
        EXPECT_EQ(cli::doctor_exit_status({section}), c.exit);
        const auto document = *support::parse_json(cli::render_json({section}));
        EXPECT_EQ(document["ok"], c.exit == 0);
    }
}

// From the cases, the first status answers a request made with the sidecar's password and the
// second one made without it, with 0 meaning no answer. Only the ok verdict carries an empty fix.
TEST(DoctorJudgements, TheAgentServerMustDemandItsPassword) {
    struct Case {
        cli::ServerAnswers answers;
        CheckStatus status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {{200, 401}, CheckStatus::ok, "answers at http://h:1 and demands the password"},
        {{200, 200},
         CheckStatus::fail,
         "the agent server has no password: it answers without one at http://h:1"},
        {{0, 0}, CheckStatus::fail, "no answer at http://h:1"},
        {{401, 401}, CheckStatus::fail, "answers 401 at http://h:1 with the sidecar's password"},
        {{200, 302},
         CheckStatus::warn,
         "answers 302 without the password (401 expected) at http://h:1"},
    };
    for (const Case& c : cases) {
        const CheckResult result = cli::judge_agent_server(c.answers, "http://h:1", "agent");
        EXPECT_EQ(result.status, c.status) << c.detail;
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(result.fix.empty(), c.status == CheckStatus::ok) << c.detail;
    }
}

// A NOPASSWD rule counts only for this exact binary path, either bare or with this step's
// subcommand. A tag carries forward within a comma-separated list. A later matching rule overrides
// an earlier one in either direction, and a SETENV tag does not get in the way. With allowed
// false, the same ALL listing gives not_allowed.
TEST(DoctorJudgements, SudoRulesDecideWhetherAStepAsks) {
    const std::string quarro = "/usr/bin/quarro";
    struct Case {
        std::string listing;
        bool allowed;
        cli::SudoVerdict verdict;
    };
    using V = cli::SudoVerdict;
    const std::vector<Case> cases = {
        {"User h may run the following commands on m:\n    (ALL : ALL) NOPASSWD: ALL\n", true,
         V::without_password},
        {"    (ALL : ALL) ALL\n", true, V::asks_password},
        {"    (ALL : ALL) ALL\n", false, V::not_allowed},
        {"    (root) NOPASSWD: /usr/bin/quarro __mount-export *, /usr/bin/quarro __bridge-dir *\n",
         true, V::without_password},
        {"    (root) NOPASSWD: /usr/bin/quarro __bridge-dir *\n", true, V::asks_password},
        {"    (root) NOPASSWD: /usr/bin/quarro\n", true, V::without_password},
        {"    (root) NOPASSWD: /usr/bin/other, PASSWD: /usr/bin/quarro __mount-export *\n", true,
         V::asks_password},
        {"    (ALL) NOPASSWD: ALL\n    (root) PASSWD: /usr/bin/quarro\n", true, V::asks_password},
        {"    (root) PASSWD: /usr/bin/quarro\n    (ALL) NOPASSWD: SETENV: ALL\n", true,
         V::without_password},
        {"    (root) NOPASSWD: /usr/local/bin/quarro __mount-export *\n", true, V::asks_password},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::judge_sudo_step(c.listing, quarro, "__mount-export", c.allowed), c.verdict)
            << c.listing;
}

// kernel_version keeps the major and minor numbers and ignores the rest of the release string.
// idmap_support_since gives the first supporting kernel for a filesystem magic, or nullopt.
// fs_type_name falls back to hex for a magic it has no name for.
TEST(DoctorJudgements, IdmappedMountsBySystemAndKernel) {
    EXPECT_EQ(cli::kernel_version("6.1.0-18-amd64"), (std::pair{6, 1}));
    EXPECT_EQ(cli::kernel_version("5.15.0"), (std::pair{5, 15}));
    EXPECT_EQ(cli::kernel_version("garbage"), std::nullopt);
    EXPECT_EQ(cli::idmap_support_since(EXT4_SUPER_MAGIC), (std::pair{5, 12}));
    EXPECT_EQ(cli::idmap_support_since(TMPFS_MAGIC), (std::pair{6, 3}));
    EXPECT_EQ(cli::idmap_support_since(NFS_SUPER_MAGIC), std::nullopt);
    EXPECT_EQ(cli::fs_type_name(BTRFS_SUPER_MAGIC), "btrfs");
    EXPECT_EQ(cli::fs_type_name(NFS_SUPER_MAGIC), "0x6969");
}

}  // namespace
