/*
 * Tests how an SSH port is chosen for a new run. pick_ssh_port takes a probe that says whether a
 * port is free, the settings' ssh_port..=ssh_port_max range, an optional requested port and the
 * existing run records, and returns a port or an error text. The table cases fake the probe with a
 * set of taken ports. The last test drives the real port_free_on_loopback against sockets bound
 * here. next_ssh_port is checked for stepping past ports held by records or by the probe without
 * leaving the range.
 */
#include "vm/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/unique_fd.hpp"
#include "vm_test_support.hpp"

namespace {

using vm::RunRecord;

// Ready, tracked record for id on port; the pick cases vary only these two.
RunRecord on_port(std::string id, std::uint16_t port) {
    return RunRecord{id, "d-" + id, "vm-" + id, "", "ready", 1, port, true};
}

// One pick row: inclusive range bounds, optional --port value, run records, ports the fake probe
// rejects, and the port or exact error text expected.
struct PickCase {
    const char* name;
    std::uint16_t start;
    std::uint16_t max;
    std::optional<std::uint16_t> requested;
    std::vector<RunRecord> records;
    std::set<std::uint16_t> taken;  // ports the probe finds taken
    std::variant<std::uint16_t, std::string> expected;
};

TEST(PickSshPort, Table) {
    // Trace of the first row: records hold 4097 and 4098 and the probe rejects 4099, so 4100 is
    // picked. A requested port is checked against records and probe but not the range (9 passes
    // with range 4097..=4098). When two records hold 4098 the message names the first, b. Zero as
    // request or range start is rejected with its own message.
    const std::vector<PickCase> cases = {
        {"first free in the default range",
         4097,
         4197,
         {},
         {on_port("a", 4097), on_port("b", 4098)},
         {4099},
         std::uint16_t{4100}},
        {"requested and free", 4097, 4197, 5000, {on_port("a", 4097)}, {4099}, std::uint16_t{5000}},
        {"requested outside the range is fine", 4097, 4098, 9, {}, {}, std::uint16_t{9}},
        {"requested port held by a run",
         4097,
         4197,
         4098,
         {on_port("a", 4097), on_port("b", 4098), on_port("c", 4098)},
         {},
         std::string("ssh port 4098 is already assigned to run b — pick another --port")},
        {"requested port taken on 127.0.0.1",
         4097,
         4197,
         4099,
         {},
         {4099},
         std::string("port 4099 is already in use on 127.0.0.1 — use --port")},
        {"range past a taken port",
         4097,
         4197,
         {},
         {on_port("a", 4098)},
         {4097, 4099},
         std::uint16_t{4100}},
        {"requested zero", 4097, 4197, 0, {}, {}, std::string("bad --port 0: choose 1..=65535")},
        {"start zero", 0, 100, {}, {}, {}, std::string("VM_SSH_PORT must be 1..=65535")},
        {"single-port range taken",
         5000,
         5000,
         {},
         {on_port("a", 5000)},
         {},
         std::string("no free ssh port in 5000..=5000 — stop a run or set "
                     "VM_SSH_PORT/VM_SSH_PORT_MAX")},
        {"whole range listening",
         4097,
         4099,
         {},
         {},
         {4097, 4098, 4099},
         std::string("no free ssh port in 4097..=4099 — stop a run or set "
                     "VM_SSH_PORT/VM_SSH_PORT_MAX")},
        {"last port of the range",
         4097,
         4099,
         {},
         {on_port("a", 4097)},
         {4098},
         std::uint16_t{4099}},
        {"range ending at 65535", 65535, 65535, {}, {}, {}, std::uint16_t{65535}},
        {"range ending at 65535, taken",
         65534,
         65535,
         {},
         {on_port("a", 65534)},
         {65535},
         std::string("no free ssh port in 65534..=65535 — stop a run or set "
                     "VM_SSH_PORT/VM_SSH_PORT_MAX")},
    };
    // Settings are rebuilt per row so one row's range cannot leak into the next.
    for (const auto& c : cases) {
        auto settings = vm_test::settings_in("/t");
        settings.ssh_port = c.start;
        settings.ssh_port_max = c.max;
        // Free means absent from the row's taken set; the lambda reads the current row by
        // reference.
        const vm::PortProbe free = [&](std::uint16_t port) { return c.taken.count(port) == 0; };
        const auto picked = vm::pick_ssh_port(free, settings, c.requested, c.records);
        if (std::holds_alternative<std::uint16_t>(c.expected)) {
            // The streamed text is only evaluated when the assertion fails, so error() is read
            // only on a failed pick.
            ASSERT_TRUE(picked.ok()) << c.name << ": " << picked.error().text();
            EXPECT_EQ(*picked, std::get<std::uint16_t>(c.expected)) << c.name;
        } else {
            ASSERT_FALSE(picked.ok()) << c.name;
            EXPECT_EQ(picked.error().text(), std::get<std::string>(c.expected)) << c.name;
        }
    }
}

// next_ssh_port looks strictly after the given port. From 4097 it skips 4098 (record) and 4099
// (probe) and returns 4100. From 4100, the range end, there is nothing left. From 65535 one step
// up would leave the 16-bit range, so the result is also nullopt.
TEST(NextSshPort, MovesPastTheTakenPortWithinTheRange) {
    auto settings = vm_test::settings_in("/t");
    settings.ssh_port = 4097;
    settings.ssh_port_max = 4100;
    const vm::PortProbe free = [](std::uint16_t port) { return port != 4099; };
    EXPECT_EQ(vm::next_ssh_port(free, settings, 4097, {on_port("a", 4098)}),
              std::optional<std::uint16_t>(4100));
    EXPECT_EQ(vm::next_ssh_port(free, settings, 4100, {}), std::nullopt);
    EXPECT_EQ(vm::next_ssh_port(free, settings, 65535, {}), std::nullopt);
}

// A TCP socket bound to 127.0.0.1 at a port the kernel picks, listening or
// only bound.
struct Bound {
    // Owns the socket; resetting it closes the socket and frees the port.
    support::UniqueFd fd;
    // Stays 0 when any setup step fails, which the tests assert against.
    std::uint16_t port = 0;
};

Bound bind_on_loopback(bool listen) {
    Bound b;
    b.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // size is both input and output for getsockname, so it is reused after bind.
    socklen_t size = sizeof address;
    if (!b.fd || ::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listen && ::listen(b.fd.get(), 1) != 0) ||
        ::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    b.port = ntohs(address.sin_port);
    return b;
}

// Both a listening socket and a merely bound one must make the real probe report the port taken.
TEST(PortFreeOnLoopback, ListeningAndOnlyBoundSocketsBothTakeThePort) {
    for (const bool listen : {true, false}) {
        const Bound bound = bind_on_loopback(listen);
        ASSERT_NE(bound.port, 0);
        EXPECT_FALSE(vm::port_free_on_loopback(bound.port)) << "listen " << listen;
        auto settings = vm_test::settings_in("/t");
        // Asking for the taken port by --port must fail with the in-use message.
        const auto requested =
            vm::pick_ssh_port(vm::port_free_on_loopback, settings, bound.port, {});
        ASSERT_FALSE(requested.ok());
        EXPECT_EQ(requested.error().text().rfind(
                      "port " + std::to_string(bound.port) + " is already in use on 127.0.0.1", 0),
                  0u)
            << requested.error().text();
        // Only a listener is expected to get the extra "(held by " detail in the message.
        if (listen) {
            EXPECT_NE(requested.error().text().find("(held by "), std::string::npos)
                << "a listener shows in the kernel's tables: " << requested.error().text();
        }
        // A range that starts at the taken port moves past it (or fails when
        // the next port happens to be taken too; either way never picks it).
        settings.ssh_port = bound.port;
        // A two-port range starting at the taken port. At 65535 it shrinks to one port, since
        // bound.port + 1 would not fit in uint16_t.
        settings.ssh_port_max = bound.port == 65535 ? 65535 : bound.port + 1;
        const auto automatic =
            vm::pick_ssh_port(vm::port_free_on_loopback, settings, std::nullopt, {});
        // Failure is accepted because another process may hold the next port.
        if (automatic.ok()) {
            EXPECT_NE(*automatic, bound.port);
        }
    }
    // After the socket closes, the same port must read as free again.
    Bound gone = bind_on_loopback(false);
    const std::uint16_t port = gone.port;
    ASSERT_NE(port, 0);
    gone.fd.reset();
    EXPECT_TRUE(vm::port_free_on_loopback(port)) << "a closed socket leaves the port free";
}

}  // namespace
