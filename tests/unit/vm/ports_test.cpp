#include "vm/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/unique_fd.hpp"
#include "vm_test_support.hpp"

namespace {

using vm::RunRecord;
using vm_test::exits;
using vm_test::FakeRunner;

const char* const k_ss_header =
    "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n";

TEST(ListeningPorts, ParsesSsOutput) {
    const std::string text = std::string(k_ss_header) +
                             "LISTEN 0      128          0.0.0.0:22         0.0.0.0:*\n"
                             "LISTEN 0      4096       127.0.0.1:4099       0.0.0.0:*\n"
                             "LISTEN 0      128             [::]:22            [::]:*\n"
                             "LISTEN 0      5                  *:8080             *:*\n"
                             "LISTEN 0      5      [::ffff:1.2.3.4]:+443     *:*\n"
                             "LISTEN 0      5        10.0.0.1.7000            *:*\n"
                             "LISTEN 0      5        127.0.0.1:http           *:*\n"
                             "LISTEN 0      5        127.0.0.1:70000          *:*\n"
                             "LISTEN 0      5        nocolon                  *:*\n"
                             "short line\n"
                             "\n";
    EXPECT_EQ(vm::parse_listening_ports(text),
              (std::set<std::uint16_t>{22, 443, 4099, 7000, 8080}));
    EXPECT_TRUE(vm::parse_listening_ports("LISTEN 0 5 0.0.0.0:22 *:*\n").empty())
        << "the first line is the header, whatever it says";
    EXPECT_TRUE(vm::parse_listening_ports("").empty());
}

TEST(ListeningPorts, SsThatCannotStartGivesNothing) {
    FakeRunner runner;
    EXPECT_TRUE(vm::listening_ports(runner).empty());
    EXPECT_EQ(runner.rendered, std::vector<std::string>{"ss -ltn"});

    FakeRunner failing;
    failing.replies["ss -ltn"] = exits(1, std::string(k_ss_header) + "LISTEN 0 5 1.2.3.4:99 *:*\n");
    EXPECT_EQ(vm::listening_ports(failing), std::set<std::uint16_t>{99})
        << "the exit status is not examined";
}

RunRecord on_port(std::string id, std::uint16_t port) {
    return RunRecord{id, "d-" + id, "vm-" + id, "", "ready", 1, port, true};
}

struct PickCase {
    const char* name;
    std::uint16_t start;
    std::uint16_t max;
    std::optional<std::uint16_t> requested;
    std::vector<RunRecord> records;
    std::set<std::uint16_t> listening;
    std::variant<std::uint16_t, std::string> expected;
};

std::string ss_output(const std::set<std::uint16_t>& ports) {
    std::string text = k_ss_header;
    for (const auto port : ports)
        text += "LISTEN 0 5 127.0.0.1:" + std::to_string(port) + " *:*\n";
    return text;
}

TEST(PickSshPort, Table) {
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
        {"requested port listening",
         4097,
         4197,
         4099,
         {},
         {4099},
         std::string("port 4099 is already in use on 127.0.0.1 — use --port")},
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
    for (const auto& c : cases) {
        auto settings = vm_test::settings_in("/t");
        settings.ssh_port = c.start;
        settings.ssh_port_max = c.max;
        FakeRunner runner;
        runner.replies["ss -ltn"] = exits(0, ss_output(c.listening));
        const auto picked = vm::pick_ssh_port(runner, settings, c.requested, c.records);
        if (std::holds_alternative<std::uint16_t>(c.expected)) {
            ASSERT_TRUE(picked.ok()) << c.name << ": " << picked.error().text();
            EXPECT_EQ(*picked, std::get<std::uint16_t>(c.expected)) << c.name;
        } else {
            ASSERT_FALSE(picked.ok()) << c.name;
            EXPECT_EQ(picked.error().text(), std::get<std::string>(c.expected)) << c.name;
        }
    }
}

// A listening TCP socket on 127.0.0.1 at a port the kernel picks.
struct Listener {
    support::UniqueFd fd;
    std::uint16_t port = 0;
};

Listener listen_on_loopback() {
    Listener l;
    l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(l.fd.get(), 1) != 0 ||
        ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    l.port = ntohs(address.sin_port);
    return l;
}

TEST(PickSshPort, RealListeningSocketIsInUse) {
    const Listener listener = listen_on_loopback();
    ASSERT_NE(listener.port, 0);
    vm::SystemRunner runner;
    auto settings = vm_test::settings_in("/t");

    EXPECT_EQ(vm::listening_ports(runner).count(listener.port), 1u);
    const auto requested = vm::pick_ssh_port(runner, settings, listener.port, {});
    ASSERT_FALSE(requested.ok());
    EXPECT_EQ(requested.error().text(), "port " + std::to_string(listener.port) +
                                            " is already in use on 127.0.0.1 — use --port");

    // A range that starts at the busy port moves past it (or fails when the
    // next port happens to be busy too; either way never picks it).
    settings.ssh_port = listener.port;
    settings.ssh_port_max = listener.port == 65535 ? 65535 : listener.port + 1;
    const auto automatic = vm::pick_ssh_port(runner, settings, std::nullopt, {});
    if (automatic.ok()) {
        EXPECT_NE(*automatic, listener.port);
    }
}

}  // namespace
