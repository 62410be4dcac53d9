// The side effects a subcommand may have, gathered in one seam: where lines
// are written, which runner starts programs, the clock, the lookup of programs
// on PATH, and every change to the machine or the user's state that is not a
// single command.
//
// SystemHost does all of it for real. RecordingHost, with a RecordingRunner, is
// the dry run: it prints the commands and the changes it would make, changes
// nothing outside the subcommand's private working directory, never calls sudo
// and answers the questions about the machine that only a real run could ask
// the way a real run expects. Which one a subcommand gets is decided once, at
// the top of the program; the steps only call the host.
//
// Each operation's two bodies, SystemHost's and RecordingHost's, are written
// next to each other with the step that uses them (up_*.cpp, base_image.cpp,
// stop_run.cpp); host.cpp holds the ones several steps share. Every operation
// is pure virtual here, so none can be added without its dry run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vm/console.hpp"
#include "vm/error.hpp"
#include "vm/run_id.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"
#include "vm/state_lock.hpp"
#include "vm/timer.hpp"
#include "vm/up_context.hpp"

namespace vm {

// Whether a program of that name can be started (find_program by default).
using ProgramLookup = std::function<bool(std::string_view name)>;

enum class PowerOff { clean_first, force };  // --force of down skips the clean poweroff

class Host {
public:
    virtual ~Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    Console& console() { return console_; }
    CommandRunner& runner() { return runner_; }
    Timer& timer() { return timer_; }
    bool has_program(std::string_view name) const { return lookup_(name); }

    // --- Shared by the subcommands (host.cpp) ---

    // acquire_state_lock. Recording: no lock, nothing created.
    virtual VmResult<StateLock> lock_state(const VmSettings& settings) = 0;

    // validate_sudo (host_checks.hpp). Recording: nothing.
    virtual VmResult<void> validate_sudo(const VmSettings& settings) = 0;

    // A failed check: its error. Recording: "quarro vm: warning: <message>" on
    // standard error and success, so that a dry run shows every problem a
    // real run would stop at.
    virtual VmResult<void> check_failed(std::string message) = 0;

    // The output of virsh list --all --name (with sudo, after validate_sudo),
    // when virsh is on PATH and libvirt's socket is enabled; none otherwise.
    // A failed query warns "<warning>: <error>". Recording: none, without
    // asking anything.
    virtual std::optional<std::string> libvirt_domain_list(const VmSettings& settings,
                                                           std::string_view warning) = 0;

    // A file a real run writes or installs without showing it. Recording:
    // printed between "quarro vm: --- <name> ---" and "quarro vm: --- end
    // <name> ---" lines.
    virtual void show_planned(std::string_view name, std::string_view text) = 0;

    // read_agent_config (agent_access.hpp). Recording: the empty text,
    // without asking.
    virtual VmResult<std::string> agent_config(const VmSettings& settings) = 0;

    // --- up (up_*.cpp, base_image.cpp) ---

    // validate_sudo, libvirt answering through sudo and no domain of that
    // name. Recording: a warning when /etc/libvirt/qemu/<domain>.xml can be
    // seen.
    virtual VmResult<void> check_libvirt(const VmSettings& settings, const RunNames& names) = 0;
    // The record in phase "starting", saved and reported. Recording: "would
    // reserve".
    virtual VmResult<void> reserve_run(const VmSettings& settings, const RunNames& names,
                                       std::uint16_t port) = 0;
    // The installed base image against the pin. Recording: not checked.
    virtual VmResult<void> verify_installed_image(const VmSettings& settings) = 0;
    // A downloaded image against the pin and its format. Recording: the check
    // is printed.
    virtual VmResult<void> verify_download(const VmSettings& settings,
                                           const std::string& download) = 0;
    // The run's key pair; its public key line. Recording: k_dry_run_pubkey,
    // nothing created.
    virtual VmResult<std::string> create_key_pair(const RunNames& names) = 0;
    // The domain's state a moment after virsh start ("gone" when it cannot be
    // asked). Recording: "running", without waiting.
    virtual std::string domain_state_after_start(const VmSettings& settings,
                                                 const std::string& domain) = 0;
    // The guest's ssh, then cloud-init, within the boot timeout. Recording:
    // says how long a real run would wait.
    virtual VmResult<void> wait_for_ssh(UpContext& context) = 0;
    // The guest's host keys as ssh-keyscan answers (empty when there is
    // none). Recording: none.
    virtual VmResult<std::string> scan_host_key(std::uint16_t port) = 0;
    // The agent's files, the record "ready", the agent's ssh config and
    // last-id. Recording: the ssh config a real run would write, shown.
    virtual VmResult<void> give_agent_access(UpContext& context) = 0;
    // The first line of up's summary: "ready: <domain>". Recording: "dry-run
    // complete: nothing was changed".
    virtual void report_ready(const std::string& domain) = 0;

    // --- down (stop_run.cpp) ---

    // Powers off (an ACPI shutdown through libvirt first unless forced, then
    // up to 30 s for the guest to stop), destroys and undefines the
    // domain, whatever state libvirt has it in. Recording: destroy and
    // undefine, printed.
    virtual VmResult<void> stop_domain(const VmSettings& settings, const RunNames& names,
                                       PowerOff power_off) = 0;
    // remove_record. Recording: nothing.
    virtual VmResult<void> forget_run(const VmSettings& settings, std::string_view id) = 0;
    // "destroyed run <id>" once its files are gone. Recording: nothing.
    virtual void report_destroyed(std::string_view id) = 0;
    // last-id from the remaining records. Recording: "would update".
    virtual VmResult<void> update_last_id(const VmSettings& settings) = 0;

protected:
    Host(Console& console, CommandRunner& runner, Timer& timer, ProgramLookup lookup);

private:
    Console& console_;
    CommandRunner& runner_;
    Timer& timer_;
    ProgramLookup lookup_;
};

// A real run: every operation done, over `runner` (a SystemRunner, or a test's
// fake).
class SystemHost final : public Host {
public:
    SystemHost(Console& console, CommandRunner& runner);
    SystemHost(Console& console, CommandRunner& runner, Timer& timer, ProgramLookup lookup);

    VmResult<StateLock> lock_state(const VmSettings& settings) override;
    VmResult<void> validate_sudo(const VmSettings& settings) override;
    VmResult<void> check_failed(std::string message) override;
    std::optional<std::string> libvirt_domain_list(const VmSettings& settings,
                                                   std::string_view warning) override;
    void show_planned(std::string_view name, std::string_view text) override;
    VmResult<std::string> agent_config(const VmSettings& settings) override;

    VmResult<void> check_libvirt(const VmSettings& settings, const RunNames& names) override;
    VmResult<void> reserve_run(const VmSettings& settings, const RunNames& names,
                               std::uint16_t port) override;
    VmResult<void> verify_installed_image(const VmSettings& settings) override;
    VmResult<void> verify_download(const VmSettings& settings,
                                   const std::string& download) override;
    VmResult<std::string> create_key_pair(const RunNames& names) override;
    std::string domain_state_after_start(const VmSettings& settings,
                                         const std::string& domain) override;
    VmResult<void> wait_for_ssh(UpContext& context) override;
    VmResult<std::string> scan_host_key(std::uint16_t port) override;
    VmResult<void> give_agent_access(UpContext& context) override;
    void report_ready(const std::string& domain) override;

    VmResult<void> stop_domain(const VmSettings& settings, const RunNames& names,
                               PowerOff power_off) override;
    VmResult<void> forget_run(const VmSettings& settings, std::string_view id) override;
    void report_destroyed(std::string_view id) override;
    VmResult<void> update_last_id(const VmSettings& settings) override;
};

// The dry run of a subcommand: every command goes through `recorder`, every
// other change is only printed.
class RecordingHost final : public Host {
public:
    RecordingHost(Console& console, RecordingRunner& recorder);
    RecordingHost(Console& console, RecordingRunner& recorder, Timer& timer, ProgramLookup lookup);

    VmResult<StateLock> lock_state(const VmSettings& settings) override;
    VmResult<void> validate_sudo(const VmSettings& settings) override;
    VmResult<void> check_failed(std::string message) override;
    std::optional<std::string> libvirt_domain_list(const VmSettings& settings,
                                                   std::string_view warning) override;
    void show_planned(std::string_view name, std::string_view text) override;
    VmResult<std::string> agent_config(const VmSettings& settings) override;

    VmResult<void> check_libvirt(const VmSettings& settings, const RunNames& names) override;
    VmResult<void> reserve_run(const VmSettings& settings, const RunNames& names,
                               std::uint16_t port) override;
    VmResult<void> verify_installed_image(const VmSettings& settings) override;
    VmResult<void> verify_download(const VmSettings& settings,
                                   const std::string& download) override;
    VmResult<std::string> create_key_pair(const RunNames& names) override;
    std::string domain_state_after_start(const VmSettings& settings,
                                         const std::string& domain) override;
    VmResult<void> wait_for_ssh(UpContext& context) override;
    VmResult<std::string> scan_host_key(std::uint16_t port) override;
    VmResult<void> give_agent_access(UpContext& context) override;
    void report_ready(const std::string& domain) override;

    VmResult<void> stop_domain(const VmSettings& settings, const RunNames& names,
                               PowerOff power_off) override;
    VmResult<void> forget_run(const VmSettings& settings, std::string_view id) override;
    void report_destroyed(std::string_view id) override;
    VmResult<void> update_last_id(const VmSettings& settings) override;
};

}  // namespace vm
