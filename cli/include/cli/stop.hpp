// How a command of `quarro` ends early: the diagnostic to show and the exit
// status. Library code returns a Stop instead of printing; the top of the
// command writes `message` to standard error and exits with `status`.
#pragma once

#include <string>

namespace cli {

inline constexpr int k_exit_success = 0;
inline constexpr int k_exit_failure = 1;
inline constexpr int k_exit_usage = 2;
inline constexpr int k_exit_not_found = 127;

struct Stop {
    // Complete text for standard error, line feeds included; empty when the
    // failure was already shown (by a child that shares our terminal).
    std::string message;
    int status = k_exit_failure;
};

// A Stop whose message is the one line "quarro: <text>".
Stop stop_with(std::string text, int status = k_exit_failure);

// The Stop with the line "quarro: run `quarro doctor` to check every
// precondition" added to its message: for failures that come from how the
// machine is set up (the sidecar, the agent server, sudo).
Stop pointing_at_doctor(Stop stop);

}  // namespace cli
