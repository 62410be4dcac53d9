// How a guest is virtualised. kvm needs the host's hardware virtualisation
// (/dev/kvm) and passes the host CPU through; qemu is plain emulation (TCG) for
// hosts without it, such as nested machines whose /dev/kvm cannot boot a guest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vm {

enum class DomainType { kvm, qemu };

// VM_DOMAIN_TYPE: exactly "qemu" selects plain emulation; "kvm", any other
// value and an unset variable give kvm.
DomainType domain_type_from(const std::optional<std::string>& value);

// Whether up's preflight must find /dev/kvm.
bool needs_kvm_device(DomainType type);

// The domain template for `type`. kvm: the template unchanged, byte for byte.
// qemu: the same text with <domain type='qemu'>, a CPU element emulation
// accepts in place of host-passthrough, and no memory hard limit (the soft
// limit stays).
std::string domain_template(DomainType type);

}  // namespace vm
