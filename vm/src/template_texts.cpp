// The three fixed texts every guest is made from. They are byte for byte what
// the guests expect; the tests hold their sizes and checksums, so an edit here
// is a deliberate change of every future guest.
#include "vm/templates.hpp"

namespace vm {

// Every @NAME@ token must be supplied when rendering. Both disks and the serial log sit under
// @RUN_DIR@, so run.qcow2 and seed.iso must exist there before the domain starts. Memory is given
// in MiB but memtune in KiB; for example, 2048 MiB is 2097152 KiB. With on_poweroff set to
// destroy, an ACPI shutdown leaves the domain inactive, which is the state stop_domain polls for.
const std::string_view k_domain_template = R"xml(<!--
  One disposable guest, rendered by vm/src/up and fed to `virsh define`.

  @ID@, @DOMAIN@, @RUN_DIR@, @PORT@, @MEM_MB@, @SOFT_KB@, @HARD_KB@ and @VCPUS@
  are substituted per run; everything else is fixed on purpose.

  - kvm/q35/host-passthrough mirrors the old hand-rolled QEMU command.
  - the overlay is vda; the NoCloud seed is a read-only sata cdrom (q35 has no
    IDE, and cloud-init looks for the `cidata` label on a cdrom).
  - user-mode networking through passt with one forwarded port, so no bridge,
    no dnsmasq, no root-owned network: 127.0.0.1:@PORT@ -> guest :22.
    (`<portForward>` only exists for the passt backend; SLIRP has no
    equivalent, and libvirt does not generate QEMU's hostfwd.)
  - memtune keeps a runaway guest from competing with the host under the kernel
    OOM killer (the old systemd MemoryHigh/MemoryMax pair).
  - serial goes to a file in the run dir: it is the only boot log there is.
-->
<domain type='kvm'>
  <name>@DOMAIN@</name>
  <description>opencode disposable test guest (@ID@)</description>

  <memory unit='MiB'>@MEM_MB@</memory>
  <currentMemory unit='MiB'>@MEM_MB@</currentMemory>
  <memtune>
    <soft_limit unit='KiB'>@SOFT_KB@</soft_limit>
    <hard_limit unit='KiB'>@HARD_KB@</hard_limit>
  </memtune>
  <vcpu placement='static'>@VCPUS@</vcpu>

  <os>
    <type arch='x86_64' machine='q35'>hvm</type>
    <boot dev='hd'/>
  </os>
  <features>
    <acpi/>
    <apic/>
  </features>
  <cpu mode='host-passthrough' check='none' migratable='off'/>
  <clock offset='utc'/>

  <on_poweroff>destroy</on_poweroff>
  <on_reboot>restart</on_reboot>
  <on_crash>destroy</on_crash>

  <devices>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='@RUN_DIR@/run.qcow2'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <disk type='file' device='cdrom'>
      <driver name='qemu' type='raw'/>
      <source file='@RUN_DIR@/seed.iso'/>
      <target dev='sda' bus='sata'/>
      <readonly/>
    </disk>

    <interface type='user'>
      <backend type='passt'/>
      <model type='virtio'/>
      <portForward proto='tcp' address='127.0.0.1'>
        <range start='@PORT@' to='22'/>
      </portForward>
    </interface>

    <serial type='file'>
      <source path='@RUN_DIR@/serial.log'/>
      <target port='0'/>
    </serial>

    <rng model='virtio'>
      <backend model='random'>/dev/urandom</backend>
    </rng>

    <!-- SeaBIOS needs a VGA BIOS present. With -nodefaults and no <video>,
         GRUB prints "Booting", then the guest triple-faults before it loads
         the kernel (observed as ~4 resets/s under KVM and a #UD storm in TCG).
         The serial console does not replace it; do not delete this "because
         the guest is headless". -->
    <video>
      <model type='vga'/>
    </video>
  </devices>
</domain>
)xml";

// '#cloud-config' must stay the first line, since cloud-init reads user-data by that header.
// @PUBKEY@ sits in a YAML list item, so the substituted key must be a single line. $UPTIME is not
// a placeholder; cloud-init fills it in. The 'agent' user matches 'User agent' in the managed SSH
// blocks, and the ID's character set keeps the hostname valid.
const std::string_view k_user_data_template = R"yaml(#cloud-config
# Rendered by vm/src/up: @ID@ and @PUBKEY@ are substituted per run.
#
# The guest is disposable and holds nothing the host trusts, so root inside is
# explicitly fine: the agent may install packages, break things, or rm -rf /.
hostname: opencode-vm-@ID@
fqdn: opencode-vm-@ID@
prefer_fqdn_over_hostname: false

users:
  - name: agent
    gecos: agent
    shell: /bin/bash
    lock_passwd: true
    sudo: 'ALL=(ALL) NOPASSWD:ALL'
    ssh_authorized_keys:
      - @PUBKEY@

ssh_pwauth: false
disable_root: true

# Enough to move work in and out; everything else the agent installs itself.
package_update: true
packages:
  - git
  - curl
  - rsync
  - jq

growpart:
  mode: auto
  devices: ["/"]
resize_rootfs: true

runcmd:
  - [install, -d, -m, '0755', -o, agent, -g, agent, /srv/ws]

final_message: "opencode-vm @ID@: cloud-init done after $UPTIME seconds"
)yaml";

// instance-id changes with every run ID, so cloud-init treats each run's guest as a new instance.
// seed_step renders this text with only @ID@.
const std::string_view k_meta_data_template = R"meta(instance-id: opencode-vm-@ID@
local-hostname: opencode-vm-@ID@
)meta";

}  // namespace vm
