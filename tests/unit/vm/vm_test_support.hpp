// Helpers shared by the vm unit tests: a runner that records commands and
// answers from a script, and settings for a state directory of the test's own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "support/file.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"

namespace vm_test {

// The answer of the fake runner to one command.
struct Reply {
    std::optional<int> start_error;  // errno when the program "cannot be started"
    int status = 0;                  // raw wait status
    std::string out;
    std::string err;
};

inline Reply exits(int code, std::string out = {}, std::string err = {}) {
    return Reply{std::nullopt, code << 8, std::move(out), std::move(err)};
}

inline Reply missing_program() {
    return Reply{2, 0, {}, {}};
}

// Records every command; answers from `replies` by the rendered command line,
// and with `fallback` (by default "program not found") for anything not
// scripted. A reply listed in `sequences` is used once, in order, before
// `replies` is asked.
class FakeRunner final : public vm::CommandRunner {
public:
    std::map<std::string, Reply> replies;
    std::map<std::string, std::vector<Reply>> sequences;
    Reply fallback = missing_program();
    std::vector<vm::Command> commands;  // every command started, in order
    std::vector<std::string> rendered;  // the same, rendered

    vm::VmResult<void> run_step_command(const vm::Command& command) override {
        return vm::step_outcome(command, run_inherited(command));
    }
    support::Result<int, support::OsError> run_inherited(const vm::Command& command) override {
        const Reply reply = answer(command);
        if (reply.start_error) return support::fail(support::OsError{*reply.start_error});
        return reply.status;
    }
    support::Result<vm::CommandOutput, support::OsError> capture_with_status(
        const vm::Command& command) override {
        const Reply reply = answer(command);
        if (reply.start_error) return support::fail(support::OsError{*reply.start_error});
        return vm::CommandOutput{reply.status, reply.out, reply.err};
    }
    bool run_quiet(const vm::Command& command) override {
        const Reply reply = answer(command);
        return !reply.start_error && reply.status == 0;
    }

private:
    Reply answer(const vm::Command& command) {
        commands.push_back(command);
        rendered.push_back(vm::render_command(command));
        const auto queued = sequences.find(rendered.back());
        if (queued != sequences.end() && !queued->second.empty()) {
            Reply next = queued->second.front();
            queued->second.erase(queued->second.begin());
            return next;
        }
        const auto found = replies.find(rendered.back());
        return found == replies.end() ? fallback : found->second;
    }
};

// Default settings, with the state directory and root moved below `dir`.
inline vm::VmSettings settings_in(const std::string& dir) {
    FakeRunner runner;
    vm::VmSettings s = vm::resolve_settings(
        [&](const std::string& name) -> std::optional<std::string> {
            if (name == "VM_STATE") return dir + "/state";
            if (name == "VM_ROOT") return dir + "/root";
            return std::nullopt;
        },
        runner, 1000);
    return s;
}

inline std::string read_text(const std::string& path) {
    auto text = support::read_file(path);
    return text ? *text : std::string("<unreadable>");
}

inline void write_text(const std::string& path, const std::string& text) {
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !support::write_all(fd.get(), text)) std::abort();
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace vm_test
