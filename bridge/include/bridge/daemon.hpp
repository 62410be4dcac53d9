// The serving loop: the socket in the bridge directory, admission of the
// agent's uid only, the parent watch and the stop on a signal.
#pragma once

#include <atomic>
#include <string>

#include "bridge/config.hpp"
#include "bridge/protocol.hpp"
#include "support/result.hpp"

namespace bridge {

// Set by SIGTERM, SIGINT and SIGHUP; read by the loop between steps.
extern std::atomic<bool> g_stop_requested;

// Creates the socket and serves connections one at a time until the parent
// is gone or a signal arrives; then removes the socket if it is still this
// bridge's. The error is the fatal message of a failure before the loop.
support::Result<void, support::Error> serve(const BridgeConfig& config, const ProtocolHooks& hooks);

// The rejection line for a peer that is not the agent.
std::string rejected_peer_line(std::uint32_t peer_uid, std::uint32_t allow_uid);

}  // namespace bridge
