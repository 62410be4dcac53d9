// A test driver for the system tests: runs single pieces of the quarro-vm
// library in a real process, as whatever user starts it, with settings
// resolved from the real environment and real user id.
//
//   vm_probe hold-lock
//       take the state lock, print "locked", hold it until standard input ends
//   vm_probe dry-run plain|privileged|virsh PROGRAM-OR-ARG ARG...
//   vm_probe dry-run as-user USER PROGRAM ARG...
//       run one step command through the recording runner
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/file.hpp"
#include "vm/command.hpp"
#include "vm/console.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"
#include "vm/state_lock.hpp"

namespace {

int usage() {
    vm::StdConsole console;
    console.err("usage: vm_probe hold-lock | dry-run plain|privileged|virsh|as-user ARG...\n");
    return 2;
}

int fail(const vm::Error& error) {
    vm::StdConsole console;
    console.err("quarro vm: error: " + error.text() + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    vm::StdConsole console;
    vm::SystemRunner real;
    const vm::VmSettings settings = vm::resolve_settings(vm::process_environment, real, ::getuid());

    if (args[0] == "hold-lock" && args.size() == 1) {
        auto lock = vm::acquire_state_lock(settings);
        if (!lock) return fail(lock.error());
        console.out("locked\n");
        (void)support::read_all(STDIN_FILENO);
        return 0;
    }
    if (args[0] == "dry-run" && args.size() >= 3) {
        const std::string& kind = args[1];
        std::vector<std::string> rest(args.begin() + 2, args.end());
        vm::Command command;
        if (kind == "plain") {
            command = vm::plain(rest[0], {rest.begin() + 1, rest.end()});
        } else if (kind == "privileged") {
            command = vm::privileged(settings, rest[0], {rest.begin() + 1, rest.end()});
        } else if (kind == "virsh") {
            command = vm::virsh_command(settings, rest);
        } else if (kind == "as-user" && rest.size() >= 2) {
            command = vm::as_user(settings, rest[0], rest[1], {rest.begin() + 2, rest.end()});
        } else {
            return usage();
        }
        vm::RecordingRunner recorder(console, real);
        const auto result = recorder.run_step_command(command);
        if (!result) return fail(result.error());
        return 0;
    }
    return usage();
}
