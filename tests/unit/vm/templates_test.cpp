/*
 * Pins the compiled-in VM templates by size, SHA-256 digest and first and last bytes. It also
 * checks how domain_template derives the qemu variant from the kvm text, and how render_template
 * substitutes @NAME@ placeholders. sha256_hex gives the reference digests, and lines_of splits a
 * template so the kvm and qemu texts can be compared line by line. The render cases fix the
 * substitution rules: every occurrence of a pair is replaced, pairs apply in the listed order to
 * the output of earlier pairs, unknown placeholders stay, and values are inserted without XML
 * escaping.
 */
#include "vm/templates.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "vm/domain_type.hpp"
#include "vm/values.hpp"

namespace {

// Hashes the view with OpenSSL's one-shot EVP_Digest and writes two lowercase hex characters per
// byte, high nibble first, so byte 0xa5 becomes "a5" and a SHA-256 digest becomes 64 characters.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // size receives the digest length written by EVP_Digest, and that length bounds the loop
    // below.
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        static constexpr char k_digits[] = "0123456789abcdef";
        out += k_digits[digest[i] >> 4];
        out += k_digits[digest[i] & 0xf];
    }
    return out;
}

// One pinned template: the view under test, its expected length in bytes and its expected digest;
// name only labels failure messages.
struct TemplateCase {
    const char* name;
    std::string_view text;
    std::size_t size;
    const char* sha256;
};

// Any edit to a template, even whitespace or a removed final line feed, changes its size or digest
// and fails here, so the pinned numbers must change together with the template.
TEST(Templates, AreByteExact) {
    const TemplateCase cases[] = {
        {"domain", vm::k_domain_template, 2847,
         "fbdf29f6ff5b9ef3aa58ecceae4b184b0e092cf9470fd521a1765e511dee5725"},
        {"user-data", vm::k_user_data_template, 871,
         "c21f8f64a0bc993469de55702c5ab29f06a725f1447dc366085e20ad2119c478"},
        {"meta-data", vm::k_meta_data_template, 63,
         "8a6755327c88dcb8ce0d6ea10b02c78c638190f08b295e15f7f2376fc0bd9a18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.size(), c.size) << c.name;
        EXPECT_EQ(sha256_hex(c.text), c.sha256) << c.name;
        // Each template must end in a line feed; lines_of below depends on that to stop.
        EXPECT_EQ(c.text.back(), '\n') << c.name;
    }
}

// The kvm variant is the template unchanged, so it has the same digest as the pinned domain entry
// above, and only kvm asks for the KVM device.
TEST(DomainTemplate, KvmIsTheTemplateByteForByte) {
    const std::string kvm = vm::domain_template(vm::DomainType::kvm);
    EXPECT_EQ(kvm, vm::k_domain_template);
    EXPECT_EQ(sha256_hex(kvm), "fbdf29f6ff5b9ef3aa58ecceae4b184b0e092cf9470fd521a1765e511dee5725");
    EXPECT_TRUE(vm::needs_kvm_device(vm::DomainType::kvm));
}

// Lines of a text, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // For "a\nb\n" this yields {"a", "b"}: the last line feed moves from past the end, so no empty
    // element is added.
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// Removing the hard_limit line from the kvm lines must leave both lists the same length. That line
// has to sit directly after soft_limit. A positional diff must then find exactly two changed
// lines: the domain type and the CPU mode.
TEST(DomainTemplate, QemuDiffersInTheDomainTypeTheHardLimitAndTheCpuOnly) {
    auto kvm = lines_of(std::string(vm::k_domain_template));
    const auto qemu = lines_of(vm::domain_template(vm::DomainType::qemu));
    const std::string hard_limit = "    <hard_limit unit='KiB'>@HARD_KB@</hard_limit>";
    const auto dropped = std::find(kvm.begin(), kvm.end(), hard_limit);
    ASSERT_NE(dropped, kvm.end());
    EXPECT_EQ(*std::prev(dropped), "    <soft_limit unit='KiB'>@SOFT_KB@</soft_limit>");
    // After this erase, index i names the same template line in both lists, which the pairwise
    // comparison below needs.
    kvm.erase(dropped);
    ASSERT_EQ(qemu.size(), kvm.size());
    std::vector<std::pair<std::string, std::string>> changed;
    for (std::size_t i = 0; i < kvm.size(); ++i)
        if (kvm[i] != qemu[i]) changed.emplace_back(kvm[i], qemu[i]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"<domain type='kvm'>", "<domain type='qemu'>"},
        {"  <cpu mode='host-passthrough' check='none' migratable='off'/>",
         "  <cpu mode='maximum' check='none' migratable='off'/>"},
    };
    EXPECT_EQ(changed, expected);
    // The hard limit must be gone from the qemu text entirely, not merely moved to another line.
    EXPECT_EQ(std::count(qemu.begin(), qemu.end(), hard_limit), 0);
    EXPECT_FALSE(vm::needs_kvm_device(vm::DomainType::qemu));
}

// Rendering the qemu template with these eight names must leave no '@', so they cover every
// placeholder in it. PORT lands as the host end of the forwarded range, with the guest end fixed
// at 22.
TEST(DomainTemplate, QemuRendersLikeKvm) {
    const vm::TemplateValues values = {
        {"ID", "r1"},       {"DOMAIN", "opencode-vm-r1"}, {"RUN_DIR", "/r"},      {"PORT", "4100"},
        {"MEM_MB", "1024"}, {"SOFT_KB", "2097152"},       {"HARD_KB", "3145728"}, {"VCPUS", "2"}};
    const std::string xml = vm::render_template(vm::domain_template(vm::DomainType::qemu), values);
    EXPECT_EQ(xml.find('@'), std::string::npos);
    EXPECT_NE(xml.find("<domain type='qemu'>\n  <name>opencode-vm-r1</name>\n"), std::string::npos);
    EXPECT_NE(xml.find("<range start='4100' to='22'/>"), std::string::npos);
    EXPECT_EQ(xml.find("<cpu mode='host-passthrough'"), std::string::npos);
}

// 73 is the length of the expected final line, so the tail is exactly that line. $UPTIME is not in
// @NAME@ form, so rendering leaves it for the guest.
TEST(Templates, StartAndEndAsTheGuestExpects) {
    EXPECT_EQ(vm::k_domain_template.substr(0, 5), "<!--\n");
    EXPECT_EQ(vm::k_user_data_template.substr(0, 14), "#cloud-config\n");
    EXPECT_EQ(vm::k_meta_data_template,
              "instance-id: opencode-vm-@ID@\nlocal-hostname: opencode-vm-@ID@\n");
    const std::string_view tail =
        vm::k_user_data_template.substr(vm::k_user_data_template.size() - 73);
    EXPECT_EQ(tail, "final_message: \"opencode-vm @ID@: cloud-init done after $UPTIME seconds\"\n");
}

// The key line is the 12-byte "ssh-ed25519 " prefix, a base64 blob and the 11-byte " dry-run@vm"
// suffix, which is why 23 bytes are cut. The blob decodes to a 4-byte length, the 11-byte name, a
// 4-byte length and a 32-byte key: 4 + 11 + 4 + 32 = 51. decoded[18] is the last byte of the
// second length field.
TEST(DryRunPubkey, IsAWellFormedEd25519Line) {
    const std::string key = vm::k_dry_run_pubkey;
    EXPECT_EQ(key.substr(0, 12), "ssh-ed25519 ");
    EXPECT_EQ(key.substr(key.size() - 11), " dry-run@vm");
    // The blob: "ssh-ed25519" and a 32-byte key, length-prefixed.
    const std::string blob = key.substr(12, key.size() - 23);
    unsigned char decoded[64];
    const int size = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(blob.data()),
                                     static_cast<int>(blob.size()));
    ASSERT_EQ(size, 51);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded) + 4, 11), "ssh-ed25519");
    EXPECT_EQ(decoded[18], 32);
}

// One render case: the template text, the ordered name/value pairs and the exact expected output.
struct RenderCase {
    const char* text;
    vm::TemplateValues values;
    const char* expected;
};

// Traced cases: for "@A@", A becomes "@B@" and then B becomes "z". For "@B@", A finds nothing, B
// then yields "@A@", and A is not applied again. In "@@ID@@" only the inner "@ID@" matches,
// leaving "@x@". "@ID" lacks its closing '@' and stays as it is.
TEST(RenderTemplate, Cases) {
    const RenderCase cases[] = {
        {"@ID@ and @ID@ again", {{"ID", "x"}}, "x and x again"},
        {"@A@@B@", {{"A", "1"}, {"B", "2"}}, "12"},
        // Pairs apply in order on the text the earlier pairs produced.
        {"@A@", {{"A", "@B@"}, {"B", "z"}}, "z"},
        {"@B@", {{"A", "x"}, {"B", "@A@"}}, "@A@"},
        {"@UNKNOWN@ stays", {{"ID", "x"}}, "@UNKNOWN@ stays"},
        {"<a href='@V@'/>", {{"V", "a&b<c>'\""}}, "<a href='a&b<c>'\"'/>"},
        {"@ID", {{"ID", "x"}}, "@ID"},
        {"", {{"ID", "x"}}, ""},
        {"@@ID@@", {{"ID", "x"}}, "@x@"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::render_template(c.text, c.values), c.expected) << c.text;
}

// The id is inserted exactly as given; upper case survives in both the instance id and the
// hostname.
TEST(RenderTemplate, MetaDataKeepsTheCaseOfTheId) {
    EXPECT_EQ(vm::render_template(vm::k_meta_data_template, {{"ID", "ABC-1"}}),
              "instance-id: opencode-vm-ABC-1\nlocal-hostname: opencode-vm-ABC-1\n");
}

// With ID and PUBKEY set, no placeholder remains. The key shows up both as a list item indented
// six spaces and inside the rendered comment line.
TEST(RenderTemplate, UserDataReplacesEveryPlaceholder) {
    const std::string rendered = vm::render_template(
        vm::k_user_data_template, {{"ID", "run-7"}, {"PUBKEY", vm::k_dry_run_pubkey}});
    EXPECT_EQ(rendered.find("@ID@"), std::string::npos);
    EXPECT_EQ(rendered.find("@PUBKEY@"), std::string::npos);
    EXPECT_NE(rendered.find("hostname: opencode-vm-run-7\nfqdn: opencode-vm-run-7\n"),
              std::string::npos);
    EXPECT_NE(rendered.find("      - " + std::string(vm::k_dry_run_pubkey) + "\n"),
              std::string::npos);
    EXPECT_NE(rendered.find("# Rendered by vm/src/up: run-7 and " +
                            std::string(vm::k_dry_run_pubkey) + " are substituted per run.\n"),
              std::string::npos);
}

}  // namespace
