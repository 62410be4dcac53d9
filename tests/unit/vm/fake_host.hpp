// Hosts for unit tests: fake runner, memory console, a clock that only moves
// when something sleeps, and a program lookup from a fixed set. `host` is a
// system host over the fake runner; `recording` is the dry run of the same
// machine, its reading commands answered by the same fake runner.
#pragma once

#include <set>
#include <string>

#include "vm/host.hpp"
#include "vm_test_support.hpp"

namespace vm_test {

class FakeTimer final : public vm::Timer {
public:
    Clock::time_point now() override { return current; }
    void sleep_for(std::chrono::milliseconds duration) override {
        current += duration;
        slept += duration;
    }
    Clock::time_point current{};
    std::chrono::milliseconds slept{0};
};

struct FakeHost {
    vm::MemoryConsole console;
    FakeRunner runner;
    FakeTimer timer;
    std::set<std::string> programs{"virsh", "virt-xml-validate"};
    vm::ProgramLookup lookup = [this](std::string_view name) {
        return programs.count(std::string(name)) != 0;
    };
    vm::SystemHost host{console, runner, timer, lookup};
    vm::RecordingRunner recorder{console, runner};
    vm::RecordingHost recording{console, recorder, timer, lookup};
};

}  // namespace vm_test
