// The title and branch rules and the default-branch choice on arbitrary bytes.
// The first byte picks the git verdict and the remote branches present; the
// rest is split at the first NUL into the name and the default branch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "policy/branch_rules.hpp"
#include "policy/text_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view name = rest.substr(0, nul);
    const std::string_view other = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

    (void)policy::check_title(rest);
    const auto title = policy::check_title(name);
    if (title.ok() && name.find_first_of("\r\n") != std::string_view::npos) std::abort();

    const bool valid = policy::is_valid_branch_name(name);
    if (valid && (name.size() > policy::k_max_branch_characters || name.find("..") != name.npos))
        std::abort();
    const auto verdict =
        (flags & 1) != 0 ? policy::GitRefFormat::accepted : policy::GitRefFormat::rejected;
    const auto branch = policy::check_branch(name, other, verdict);
    if (branch.ok() && (!valid || verdict == policy::GitRefFormat::rejected || name == other))
        std::abort();

    const auto main = (flags & 2) != 0 ? policy::Presence::present : policy::Presence::absent;
    const auto master = (flags & 4) != 0 ? policy::Presence::present : policy::Presence::absent;
    const std::optional<std::string_view> symbolic =
        (flags & 8) != 0 ? std::optional(rest) : std::nullopt;
    const std::string chosen = policy::choose_default_branch(symbolic, main, master);
    if (!policy::is_valid_branch_name(chosen)) std::abort();
    return 0;
}
