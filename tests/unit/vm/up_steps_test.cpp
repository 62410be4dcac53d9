/*
 * Drives the steps of bringing up a VM against a FakeHost, whose runner answers rendered command
 * lines from scripted replies and records each one, alongside a fake console and timer. UpFixture
 * builds an UpContext for run r1 on port 4100 with a 10-second timeout under a temporary
 * directory, and makes every unscripted command exit 0. Tests that pass fake.recording check the
 * dry-run path: commands are printed or described, the runner sees nothing and the timer never
 * sleeps. A local SHA-512 helper gives reference digests for the file hashing and pin checks used
 * by the base-image step.
 */
#include "vm/up_steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "fake_host.hpp"
#include "vm/base_image.hpp"
#include "vm/domain_type.hpp"
#include "vm/files.hpp"
#include "vm/guest_files.hpp"
#include "vm/values.hpp"

namespace {

using vm_test::exits;

// The state query that start_domain_step runs after starting the domain; its scripted reply
// decides whether the step succeeds.
constexpr char k_domstate[] = "sudo virsh -c qemu:///system domstate opencode-vm-r1";

// Each test gets a fresh temporary directory, fake host and context, so scripted replies and
// recorded commands never leak between tests.
struct UpFixture : ::testing::Test {
    harness::TempDir dir;
    vm_test::FakeHost fake;
    vm::UpContext context;

    // settings_in moves state and root below the temporary directory, which is why every expected
    // path in these tests starts with dir.path().
    void SetUp() override {
        context.settings = vm_test::settings_in(dir.path());
        context.names = vm::run_names(context.settings, "r1");
        context.port = 4100;
        context.timeout = 10;
        context.mem = "4G";
        context.mem_mib = 4096;
        context.cpus = "2";
        context.work_dir = dir.path();
        // With exit 0 as the fallback, only the commands a test scripts can fail; without it,
        // unscripted commands would default to the fake runner's "program not found" reply.
        fake.runner.fallback = exits(0);
    }
};

// "shut off" is not "running", so the step fails. Its warning is followed by the virsh output and
// the tail header. The serial log's test -r falls back to exit 0, so the tail command runs and is
// the last one recorded.
TEST_F(UpFixture, DomainThatIsNotRunningFailsWithTheSerialTail) {
    fake.runner.replies[k_domstate] = exits(0, "shut off\n", "");
    const auto result = vm::start_domain_step(context, fake.host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "boot failed; inspect " + dir.path() +
                                         "/root/runs/r1, then quarro vm down r1 --keep");
    EXPECT_EQ(fake.console.err_text,
              "quarro vm: warning: domain opencode-vm-r1 is shut off, not running\n"
              "shut off\n"
              "--- serial.log (tail) ---\n");
    // The only sleep is the 3-second pause the step takes before asking for the state.
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(3));
    EXPECT_EQ(fake.runner.rendered.back(),
              "sudo tail -n 30 " + dir.path() + "/root/runs/r1/serial.log");
}

// A failing domstate is reported as "gone" with its stderr. Because test -r on the serial log
// exits 1, no tail header is printed.
TEST_F(UpFixture, DomainThatVanishedIsGone) {
    fake.runner.replies[k_domstate] = exits(1, "", "error: no domain\n");
    fake.runner.replies["sudo test -r " + dir.path() + "/root/runs/r1/serial.log"] = exits(1);
    ASSERT_FALSE(vm::start_domain_step(context, fake.host).ok());
    EXPECT_EQ(fake.console.err_text,
              "quarro vm: warning: domain opencode-vm-r1 is gone, not running\n"
              "error: no domain\n");
}

// Whitespace around "running" is tolerated. The recorded order is install domain.xml into the run
// directory with mode 0600, define, start, then query the state. start_time is set for the ssh
// wait that follows.
TEST_F(UpFixture, RunningDomainEndsTheStep) {
    fake.runner.replies[k_domstate] = exits(0, " running \n");
    ASSERT_TRUE(vm::start_domain_step(context, fake.host).ok());
    ASSERT_TRUE(context.start_time.has_value());
    const std::vector<std::string> expected{
        "sudo install -m 0600 " + dir.path() + "/domain.xml " + dir.path() + "/root/runs/r1",
        "sudo virsh -c qemu:///system define " + dir.path() + "/root/runs/r1/domain.xml",
        "sudo virsh -c qemu:///system start opencode-vm-r1",
        k_domstate,
    };
    EXPECT_EQ(fake.runner.rendered, expected);
}

TEST_F(UpFixture, SshThatNeverAnswersTimesOutFromTheDomainStart) {
    // Exit 255 is what ssh returns when it cannot connect, so every probe fails.
    fake.runner.fallback = exits(255);
    fake.runner.replies[k_domstate] = exits(0, "running\n");
    fake.runner.replies["sudo test -r " + dir.path() + "/root/runs/r1/serial.log"] = exits(0);
    context.start_time = fake.timer.now();
    // The deadline counts from start_time, not from this step's own start, so advancing the clock
    // first leaves only 7 of the 10 seconds for probing.
    fake.timer.current += std::chrono::seconds(3);  // the start step's own wait
    const auto result = vm::wait_for_ssh_step(context, fake.host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "boot failed; inspect " + dir.path() +
                                         "/root/runs/r1, then quarro vm down r1 --keep");
    EXPECT_EQ(fake.console.out_text, "quarro vm:     waiting for ssh (up to 10s)\n");
    EXPECT_EQ(fake.console.err_text,
              "quarro vm: warning: ssh did not answer within 10s\n"
              "running\n"
              "--- serial.log (tail) ---\n");
    // Probes at 3, 5, 7 and 9 seconds; the deadline passes at 10.
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(8));
}

// The first probe exits 255 and the second exits 0, so ssh is reported up after one 2-second wait.
// The cloud-init wait runs as one quoted remote command. Its exit 1 only produces a warning, and
// the step still succeeds.
TEST_F(UpFixture, SshThenCloudInit) {
    const std::string prefix =
        "ssh -F /dev/null -a -x -o ClearAllForwardings=yes -o IdentityAgent=none -o "
        "BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
        "LogLevel=ERROR -o ConnectTimeout=3 -o IdentitiesOnly=yes -i " +
        dir.path() + "/state/keys/r1/id_ed25519 -p 4100 agent@127.0.0.1 ";
    fake.runner.sequences[prefix + "true"] = {exits(255), exits(0)};
    fake.runner.replies[prefix + "'timeout 240 cloud-init status --wait >/dev/null 2>&1 || true'"] =
        exits(1);
    context.start_time = fake.timer.now();
    ASSERT_TRUE(vm::wait_for_ssh_step(context, fake.host).ok());
    EXPECT_EQ(fake.console.out_text,
              "quarro vm:     waiting for ssh (up to 10s)\n"
              "quarro vm:     ssh is up (2s); waiting for cloud-init\n");
    EXPECT_EQ(fake.console.err_text,
              "quarro vm: warning: cloud-init did not finish cleanly; the guest is still usable\n");
}

// In a recorded run the step only describes the wait: no probe is started and no time passes.
TEST_F(UpFixture, RecordedRunWaitsForNothing) {
    ASSERT_TRUE(vm::wait_for_ssh_step(context, fake.recording).ok());
    EXPECT_EQ(fake.console.out_text,
              "quarro vm:     would wait up to 10s for ssh on 127.0.0.1:4100\n");
    EXPECT_TRUE(fake.runner.rendered.empty());
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(0));
}

// Only the three commands that change state are printed with "+ "; the domstate query and the
// 3-second pause are skipped.
TEST_F(UpFixture, RecordedStartPrintsTheCommandsAndAsksNothing) {
    ASSERT_TRUE(vm::start_domain_step(context, fake.recording).ok());
    EXPECT_EQ(fake.console.out_text,
              "quarro vm:     + sudo install -m 0600 " + dir.path() + "/domain.xml " + dir.path() +
                  "/root/runs/r1\n"
                  "quarro vm:     + sudo virsh -c qemu:///system define " +
                  dir.path() +
                  "/root/runs/r1/domain.xml\n"
                  "quarro vm:     + sudo virsh -c qemu:///system start opencode-vm-r1\n");
    EXPECT_TRUE(fake.runner.rendered.empty());
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(0));
}

// The dry-run key step uses k_dry_run_pubkey instead of generating one, and the reserve step only
// describes itself. The stat check proves the state directory was never created.
TEST_F(UpFixture, RecordedReserveAndKeyCreateNothing) {
    ASSERT_TRUE(vm::reserve_step(context, fake.recording).ok());
    ASSERT_TRUE(vm::ssh_key_step(context, fake.recording).ok());
    EXPECT_EQ(context.public_key, vm::k_dry_run_pubkey);
    EXPECT_EQ(fake.console.out_text, "quarro vm:     would reserve run r1 on ssh port 4100\n");
    EXPECT_TRUE(fake.runner.rendered.empty());
    struct stat st;
    EXPECT_NE(::stat(context.settings.state_dir.c_str(), &st), 0) << "the state was created";
}

// 5242880 KiB is 5120 MiB and 6291456 KiB is 6144 MiB, 1024 and 2048 MiB above MEM_MB's 4096.
// RUN_DIR is the run's directory below the root.
TEST_F(UpFixture, DomainValues) {
    const vm::TemplateValues expected{
        {"ID", "r1"},
        {"DOMAIN", "opencode-vm-r1"},
        {"RUN_DIR", dir.path() + "/root/runs/r1"},
        {"PORT", "4100"},
        {"MEM_MB", "4096"},
        {"SOFT_KB", "5242880"},
        {"HARD_KB", "6291456"},
        {"VCPUS", "2"},
    };
    EXPECT_EQ(vm::domain_values(context), expected);
}

// Clearing the known programs makes virt-xml-validate unavailable, so the step skips the check and
// still succeeds. The '&' in the run directory reaches the disk path in the written XML unescaped.
TEST_F(UpFixture, DomainXmlWithoutValidatorSaysSo) {
    fake.programs.clear();
    context.settings.root = "/srv/a&b";
    context.names.run_dir = "/srv/a&b/runs/r1";
    ASSERT_TRUE(vm::domain_xml_step(context, fake.host).ok());
    EXPECT_EQ(fake.console.out_text,
              "quarro vm:     virt-xml-validate not found; skipping schema check\n");
    const std::string xml = vm_test::read_text(dir / "domain.xml");
    EXPECT_NE(xml.find("<source file='/srv/a&b/runs/r1/run.qcow2'/>"), std::string::npos);
    EXPECT_TRUE(fake.runner.rendered.empty());
}

// Exit 1 from the validator fails the step, and the error text wraps the command and its exit
// status.
TEST_F(UpFixture, DomainXmlRejectedByTheValidator) {
    fake.runner.replies["virt-xml-validate " + dir.path() + "/domain.xml domain"] = exits(1);
    const auto result = vm::domain_xml_step(context, fake.host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "rendered " + dir.path() +
                                         "/domain.xml is not a valid libvirt domain "
                                         "(virt-xml-validate " +
                                         dir.path() +
                                         "/domain.xml domain failed (exit status: 1))");
}

// Even in a recorded run the XML is written to the work directory, then echoed whole between the
// two marker lines after the would-be validation command.
TEST_F(UpFixture, RecordedRunPrintsTheXmlBetweenMarkers) {
    ASSERT_TRUE(vm::domain_xml_step(context, fake.recording).ok());
    const std::string xml = vm_test::read_text(dir / "domain.xml");
    EXPECT_EQ(fake.console.out_text, "quarro vm:     + virt-xml-validate " + dir.path() +
                                         "/domain.xml domain\n"
                                         "quarro vm: --- domain.xml ---\n" +
                                         xml + "quarro vm: --- end domain.xml ---\n");
    EXPECT_TRUE(fake.runner.rendered.empty());
}

// For each type, the written file must equal rendering domain_template(type) with
// domain_values(context), so the step adds nothing beyond that rendering.
TEST_F(UpFixture, DomainXmlFollowsTheDomainType) {
    fake.programs.clear();
    for (const auto& [type, line] : std::vector<std::pair<vm::DomainType, std::string>>{
             {vm::DomainType::kvm, "\n<domain type='kvm'>\n"},
             {vm::DomainType::qemu, "\n<domain type='qemu'>\n"}}) {
        context.settings.domain_type = type;
        ASSERT_TRUE(vm::domain_xml_step(context, fake.host).ok());
        const std::string xml = vm_test::read_text(dir / "domain.xml");
        EXPECT_EQ(xml, vm::render_template(vm::domain_template(type), vm::domain_values(context)));
        EXPECT_NE(xml.find(line), std::string::npos) << line;
    }
}

// meta-data and user-data are rendered into the work directory with the context's key. A single
// cloud-localds command then packs them into seed.iso.
TEST_F(UpFixture, SeedFiles) {
    context.public_key = "ssh-ed25519 AAAA test";
    ASSERT_TRUE(vm::seed_step(context, fake.host).ok());
    EXPECT_EQ(vm_test::read_text(dir / "meta-data"),
              "instance-id: opencode-vm-r1\nlocal-hostname: opencode-vm-r1\n");
    EXPECT_NE(vm_test::read_text(dir / "user-data").find("\n      - ssh-ed25519 AAAA test\n"),
              std::string::npos);
    EXPECT_EQ(fake.runner.rendered,
              std::vector<std::string>{"cloud-localds " + dir.path() + "/seed.iso " + dir.path() +
                                       "/user-data " + dir.path() + "/meta-data"});
}

// Reference SHA-512 in lowercase hex, computed in memory and independently of sha512_of_file;
// "{:02x}" keeps leading zeros, so 0x0a becomes "0a".
std::string sha512_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha512(), nullptr);
    std::string out;
    for (unsigned i = 0; i < size; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

// The pin is accepted in upper case, so check_pin compares hex case-insensitively. A wrong pin
// reports both digests, and a missing file reports the open error with errno 2.
TEST(Sha512, LargeFileInChunks) {
    harness::TempDir dir;
    std::string data;
    // 200000 bytes, each the low 8 bits of i * 7.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>(i * 7);
    vm_test::write_text(dir / "image", data);
    const auto digest = vm::sha512_of_file(dir / "image");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, sha512_hex(data));
    std::string upper = *digest;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_TRUE(vm::check_pin(dir / "image", upper).ok());
    const auto wrong = vm::check_pin(dir / "image", "00ff");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text(),
              "sha512 mismatch for " + dir.path() + "/image: expected 00ff, got " + *digest);
    const auto missing = vm::check_pin(dir / "none", "00");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(),
              "open " + dir.path() + "/none: No such file or directory (os error 2)");
}

// An installed base image that fails the pin is an error, is left unchanged and triggers no
// download command; the message embeds the pin error as its cause.
TEST_F(UpFixture, InstalledImageNotMatchingThePinIsLeftAlone) {
    ASSERT_TRUE(vm::create_directories(dir / "root/images", 0755).ok());
    vm_test::write_text(dir / "root/images/base.qcow2", "not the image");
    context.settings.base_sha512 = "AB";
    const auto result = vm::base_image_step(context, fake.host);
    ASSERT_FALSE(result.ok());
    const std::string base = dir.path() + "/root/images/base.qcow2";
    EXPECT_EQ(result.error().text(),
              base + " does not match the pin; remove it and re-run (sha512 mismatch for " + base +
                  ": expected AB, got " + sha512_hex("not the image") + ")");
    EXPECT_EQ(fake.console.out_text, "quarro vm:     using " + base + "\n");
    EXPECT_TRUE(fake.runner.rendered.empty());
    EXPECT_EQ(vm_test::read_text(base), "not the image");
}

// 341180416 bytes is 325.375 MiB, printed as 325. The download command falls back to exit 0 but
// writes no file, so the following pin check fails to open it and nothing is installed.
TEST_F(UpFixture, DownloadThatLeftNoFileIsRefused) {
    context.settings.base_size = 341180416;
    const auto result = vm::base_image_step(context, fake.host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "sha512 mismatch: refusing to install (open " + dir.path() + "/base.qcow2)");
    EXPECT_NE(fake.console.out_text.find("quarro vm:     (325 MiB, sha512 pinned)\n"),
              std::string::npos);
}

// The file passes the pin because the pin is its own digest, so only the qemu-img format check can
// refuse it. Only the message of the invalid-JSON error is compared, not its cause.
TEST_F(UpFixture, DownloadThatIsNoQcow2IsRefused) {
    vm_test::write_text(dir / "base.qcow2", "raw bytes");
    context.settings.base_sha512 = sha512_hex("raw bytes");
    fake.runner.replies["qemu-img info --output=json " + dir.path() + "/base.qcow2"] =
        exits(0, "{\"format\": \"raw\"}");
    const auto raw = vm::base_image_step(context, fake.host);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().text(), "download is not a qcow2 image");

    fake.runner.replies["qemu-img info --output=json " + dir.path() + "/base.qcow2"] =
        exits(0, "not json");
    const auto garbage = vm::base_image_step(context, fake.host);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().message, "qemu-img info returned invalid JSON");
}

}  // namespace
