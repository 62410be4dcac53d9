// The shared base image: downloaded once, pinned by its SHA-512 digest, and
// checked against the pin on every later use.
#pragma once

#include <string>
#include <string_view>

#include "vm/error.hpp"
#include "vm/host.hpp"
#include "vm/up_context.hpp"

namespace vm {

// The SHA-512 of the file at `path` as 128 lowercase hex digits, read as the
// invoking user in 64 KiB chunks. Errors: "open <path>", "read <path>", each
// with the system error as cause.
VmResult<std::string> sha512_of_file(const std::string& path);

// The file's digest against `pin` (compared after lowering the pin's ASCII
// letters). Error: "sha512 mismatch for <path>: expected <pin as configured>,
// got <digest>", or a read error above.
VmResult<void> check_pin(const std::string& path, std::string_view pin);

// Step "base image": verify the installed image, or download, verify, check
// the format of and install a new one.
VmResult<void> base_image_step(UpContext& context, Host& host);

}  // namespace vm
