#include "vm/domain_type.hpp"

#include "vm/templates.hpp"

namespace vm {

namespace {

struct Swap {
    std::string_view from;
    std::string_view to;
};

// Plain emulation has no host CPU to pass through; "maximum" is every
// feature the emulator implements (QEMU's -cpu max). libvirt raises QEMU's
// locked-memory limit to the hard limit, which the confined hosts that lack
// hardware virtualisation (containers, nested machines without
// CAP_SYS_RESOURCE) refuse, so the guest keeps only the soft limit there.
constexpr Swap k_emulation_swaps[] = {
    {"<domain type='kvm'>", "<domain type='qemu'>"},
    {"    <hard_limit unit='KiB'>@HARD_KB@</hard_limit>\n", ""},
    {"<cpu mode='host-passthrough' check='none' migratable='off'/>",
     "<cpu mode='maximum' check='none' migratable='off'/>"},
};

}  // namespace

DomainType domain_type_from(const std::optional<std::string>& value) {
    return value && *value == "qemu" ? DomainType::qemu : DomainType::kvm;
}

bool needs_kvm_device(DomainType type) {
    return type == DomainType::kvm;
}

std::string domain_template(DomainType type) {
    std::string text(k_domain_template);
    if (type == DomainType::kvm) return text;
    for (const Swap& swap : k_emulation_swaps) {
        const std::size_t at = text.find(swap.from);
        if (at != std::string::npos) text.replace(at, swap.from.size(), swap.to);
    }
    return text;
}

}  // namespace vm
