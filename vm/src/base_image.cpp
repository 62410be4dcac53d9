/*
 * Supplies the base disk image for a run. If the image already exists it is only checked against
 * the pinned SHA-512. Otherwise it is fetched with curl into the work directory, verified there,
 * and then copied into place with a privileged `install`. Hashing streams the file through OpenSSL
 * in 64 KiB chunks and hex-encodes the digest, and check_pin compares that with the lowercased
 * pin. SystemHost runs the real checks, including that qemu-img reports qcow2, while RecordingHost
 * accepts everything and only prints what would be compared.
 */
#include "vm/base_image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "support/json.hpp"
#include "support/unique_fd.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// Read size per `read` call while hashing.
constexpr std::size_t k_chunk = 64 * 1024;
// Used only to print base_size in MiB, with integer division truncating: 1,600,000,000 bytes
// prints as 1525.
constexpr std::uint64_t k_mebibyte = 1048576;

// Deleter so the digest context is freed on every early return from sha512_of_file.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// True whenever stat succeeds, whatever kind of file the path names; a path stat cannot reach
// counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Lowercase hex, high nibble first, two characters per byte: 0x3a becomes "3a". Lowercase matches
// the ascii_lower pin comparison.
std::string hex(const unsigned char* bytes, unsigned size) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out += k_digits[bytes[i] >> 4];
        out += k_digits[bytes[i] & 0xf];
    }
    return out;
}

// The format qemu-img reports for a file; errors as the step reports them.
VmResult<std::string> image_format(CommandRunner& runner, const std::string& path) {
    TRY_ASSIGN(const std::string info,
               capture_command(runner, plain("qemu-img", {"info", "--output=json", path})));
    auto json = support::parse_json(info);
    if (!json)
        return support::fail(Error{"qemu-img info returned invalid JSON", {json.error().reason}});
    const auto format = json->find("format");
    // A reply with no string "format" yields an empty string, which verify_download then rejects
    // as not qcow2.
    if (!json->is_object() || format == json->end() || !format->is_string()) return std::string();
    return format->get<std::string>();
}

}  // namespace

VmResult<std::string> sha512_of_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of the child commands this program starts.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail_with(fmt::format("open {}", display(path)), support::last_os_error());
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    // An allocation or init failure is reported as ENOMEM under the same "read" message as a read
    // error.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return fail_with(fmt::format("read {}", display(path)), support::OsError{ENOMEM});
    std::array<unsigned char, k_chunk> buffer;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal-interrupted read is retried, not treated as failure.
            if (errno == EINTR) continue;
            return fail_with(fmt::format("read {}", display(path)), support::last_os_error());
        }
        // End of file ends the loop, so an empty file hashes as empty input.
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned size = 0;
    // For SHA-512 size becomes 64, giving a 128-character hex string.
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return hex(digest.data(), size);
}

VmResult<void> check_pin(const std::string& path, std::string_view pin) {
    TRY_ASSIGN(const std::string digest, sha512_of_file(path));
    // Only the pin is lowercased, so an uppercase pin still matches; the message shows the pin as
    // given.
    if (digest != ascii_lower(pin))
        return fail_with(
            fmt::format("sha512 mismatch for {}: expected {}, got {}", display(path), pin, digest));
    return {};
}

VmResult<void> base_image_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    Console& console = host.console();
    CommandRunner& runner = host.runner();
    // An existing image is never re-downloaded; a mismatch fails the step instead.
    if (exists(s.base_image)) {
        say(console, fmt::format("    using {}", display(s.base_image)));
        return host.verify_installed_image(s);
    }
    say(console, fmt::format("    downloading {}", s.base_url));
    say(console, fmt::format("    ({} MiB, sha512 pinned)", s.base_size / k_mebibyte));
    // Downloading to the work directory first means a failed check leaves base_image untouched.
    const std::string download = join_path(context.work_dir, "base.qcow2");
    // -f turns HTTP errors into a failing exit status, and -L follows redirects.
    TRY(runner.run_step_command(plain("curl", {"-fL", "--retry", "3", "--connect-timeout", "15",
                                               "--progress-bar", "-o", download, s.base_url})));
    TRY(host.verify_download(s, download));
    // Copies the verified file with mode 0644, through sudo when use_sudo is set.
    return runner.run_step_command(
        privileged(s, "install", {"-m", "0644", download, s.base_image}));
}

VmResult<void> SystemHost::verify_installed_image(const VmSettings& s) {
    // The error tells the user to remove the image, because this step will not replace it.
    if (auto pinned = check_pin(s.base_image, s.base_sha512); !pinned)
        return fail_with(fmt::format("{} does not match the pin; remove it and re-run ({})",
                                     display(s.base_image), pinned.error().message));
    return {};
}

VmResult<void> RecordingHost::verify_installed_image(const VmSettings&) {
    return {};
}

VmResult<void> SystemHost::verify_download(const VmSettings& s, const std::string& download) {
    if (auto pinned = check_pin(download, s.base_sha512); !pinned)
        return fail_with(
            fmt::format("sha512 mismatch: refusing to install ({})", pinned.error().message));
    // The format is checked only after the hash matched, so qemu-img reads only the pinned file.
    TRY_ASSIGN(const std::string format, image_format(runner(), download));
    if (format != "qcow2") return fail_with("download is not a qcow2 image");
    return {};
}

// Prints the check instead of hashing; the download is not inspected.
VmResult<void> RecordingHost::verify_download(const VmSettings&, const std::string& download) {
    say(console(), fmt::format("    + sha512sum {}", display(download)));
    say(console(), "    (compare with the pin)");
    return {};
}

}  // namespace vm
