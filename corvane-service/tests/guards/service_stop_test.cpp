// A kill switch across one service run on a temporary machine: armed by a
// connect's preparation, kept by a failed connect, carried across the stop
// by the bridge, and gone with DisableKillSwitch. The service runs in a
// child process; this process looks only through the `wfp` tool.

#include "guard_fixture.hpp"
#include "host/stop_steps.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/child_test.hpp"
#include "support/service_names.hpp"

namespace guards_test {
namespace {

// The build directory is compiled in, so the tool has to exist in that build tree when the tests
// run.
const std::string kWfpTool = std::string(CORVANE_BUILD_DIR) + "/bin/tools/wfp";
const corvane_common::net::Ipv4 kServer{203, 0, 113, 7};
// These addresses appear again as text in `transition_names()` and in the flow table, and their
// order sets the order of the bypass filters. Change them together.
const std::vector<corvane_common::net::Ipv4> kBypass{{198, 51, 100, 1}, {198, 51, 100, 2}};

// The command goes through a shell, and its error output is joined to the result. The exit status
// is not looked at: a tool that fails shows up as text that matches no verdict or does not parse
// as JSON.
std::string wfp_tool(const std::string& args) {
    std::string out;
    FILE* p = ::popen((kWfpTool + " " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Strips the line end so the answer can be compared with plain "permit" or "block".
std::string verdict(const std::string& flow) {
    auto out = wfp_tool("decide " + flow);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Runs one task to its end. Without `restart()`, the context would stay stopped after its first
// `run()`, and a second task on it would never execute.
void run(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();
    io.restart();
}

// Used for the child's service and for the next run in the outer test, so both have the same
// request. The interface is empty because neither gets as far as a tunnel set.
VpnHandler make_handler(const std::filesystem::path& data) {
    VpnHandler h;
    h.data_dir = data;
    h.cancel_path = data / "control" / "cancel";
    h.kill_switch_request = KillSwitchRequest{kBypass, "", false};
    return h;
}

// The transition set for a known server and the two bypass addresses, in
// the order the platform holds it.
std::vector<std::string> transition_names() {
    std::vector<std::string> n;
    // These rules are held as two filters of the same name, while the DHCP and DNS ones are
    // single. That gives loopback 2, server 2, DHCP 2, DNS 2, bypass 4, local ranges 8, IPv6
    // loopback 2 and blocks 4: the 26 filters that the bridge check expects.
    auto pair = [&](const std::string& s) { n.insert(n.end(), 2, "Corvane: " + s); };
    pair("Permit Loopback");
    pair("Permit VPN Server");
    n.push_back("Corvane: Permit DHCP 67");
    n.push_back("Corvane: Permit DHCP 68");
    n.push_back("Corvane: Permit DNS 1.1.1.1 (transition)");
    n.push_back("Corvane: Permit DNS 8.8.8.8 (transition)");
    pair("Permit Bypass 198.51.100.1");
    pair("Permit Bypass 198.51.100.2");
    for (auto s : {"Permit LAN 10.x", "Permit LAN 172.16.x", "Permit LAN 192.168.x", "Permit Link-Local"}) pair(s);
    pair("Permit IPv6 Loopback");
    for (auto s : {"Block All IPv4 Out", "Block All IPv4 In", "Block All IPv6 Out", "Block All IPv6 In"})
        n.push_back(std::string("Corvane: ") + s);
    return n;
}

struct Dump {
    std::vector<std::string> sublayers;
    std::vector<std::string> names;
    std::vector<std::string> keys;
};

// Keeps the tool's order, since the names are compared as a sequence. A sublayer is listed by its
// `key_ascii` text when it has one and by its plain key otherwise. Output that is not JSON throws
// here and fails the test.
Dump dump() {
    Dump d;
    auto j = nlohmann::json::parse(wfp_tool("dump"));
    for (const auto& s : j["sublayers"]) d.sublayers.push_back(s.value("key_ascii", s["key"].get<std::string>()));
    for (const auto& f : j["filters"]) {
        d.names.push_back(f["name"]);
        d.keys.push_back(f["key"]);
    }
    return d;
}

// Flows and what the transition set (and the bridge) answers.
void expect_transition_decisions() {
    const std::pair<const char*, const char*> flows[] = {
        {"--layer connect-v4 --remote 93.184.216.34 --port 443 --proto tcp", "block"},
        {"--layer accept-v4 --remote 93.184.216.34 --port 443 --proto tcp", "block"},
        {"--layer connect-v4 --remote 1.1.1.1 --port 53 --proto udp", "permit"},
        {"--layer connect-v4 --remote 8.8.8.8 --port 53 --proto udp", "permit"},
        {"--layer connect-v4 --remote 8.8.8.8 --port 53 --proto tcp", "block"},
        {"--layer connect-v4 --remote 203.0.113.7 --port 443 --proto tcp", "permit"},
        {"--layer connect-v4 --remote 198.51.100.2 --port 443 --proto tcp", "permit"},
        {"--layer connect-v4 --remote 10.1.2.3 --port 22 --proto tcp", "permit"},
        {"--layer accept-v4 --remote 192.168.1.20 --port 22 --proto tcp", "permit"},
        {"--layer connect-v4 --remote 169.254.10.1 --port 80 --proto tcp", "permit"},
        {"--layer connect-v4 --remote 127.0.0.1 --port 80 --proto tcp", "permit"},
        {"--layer connect-v6 --remote ::1 --port 80 --proto tcp", "permit"},
        {"--layer connect-v6 --remote 2001:db8::1 --port 443 --proto tcp", "block"},
        {"--layer accept-v6 --remote 2001:db8::1 --port 443 --proto tcp", "block"},
    };
    for (const auto& [flow, expected] : flows) EXPECT_EQ(verdict(flow), expected) << flow;
}

using ServiceRun = GuardTest;

// The service's side: a fresh process, as this test's own has the
// handler's worker thread, which a forked copy could find holding a lock.
TEST(InChild, ServiceRunFromPrepareConnectToTheStop) {
    if (!test_support::in_child()) GTEST_SKIP() << "runs as the service of the outer test";
    // Has to be the same folder as the outer test's `root_`, where that test looks for
    // `service.log` and `data`.
    const auto root = std::filesystem::path(std::getenv("CORVANE_HOST_ROOT")).parent_path();
    // Logs to a file because the outer test reads the messages after this process has ended.
    corvane_common::logging::install({corvane_common::logging::Filter::parse("info"),
                                      corvane_common::logging::Colour::never,
                                      corvane_common::logging::file_sink((root / "service.log").string(), true)});
    asio::io_context io;
    VpnHandler h = make_handler(root / "data");
    run(io, h.prepare_connect(kServer, 443));
    // Stops here until the outer test calls `go_on()`, so it can inspect the filters while they
    // cannot change.
    ASSERT_TRUE(test_support::report_and_wait());
    // The failed connect is produced by hand: the state is set to error, then the outcome is
    // handed to the kill switch with a failure response. No connection is attempted.
    h.state = corvane_common::ipc::ConnectionState::error;
    (void)kill_switch::cover_new_tunnel(h.kill_switch_facts(),
                                        corvane_common::ipc::ServiceResponse::failure("Connection failed"));
    ASSERT_TRUE(test_support::report_and_wait());
    // Arms the bridge as part of stopping. Its filters have to outlive this process, as the outer
    // test looks at them after the exit.
    run(io, run_stop_steps(h));
}

TEST_F(ServiceRun, KillSwitchFromPrepareConnectToTheBridgeAndOff) {
    const auto data = root_ / "data";
    const auto child_log = root_ / "service.log";
    test_support::ChildTest service("InChild.ServiceRunFromPrepareConnectToTheStop");

    ASSERT_TRUE(service.reached());
    auto armed = dump();
    EXPECT_EQ(armed.sublayers, std::vector<std::string>{"VDNZNPSKCorvane!"});
    EXPECT_EQ(armed.names, transition_names());
    expect_transition_decisions();
    // The state file is already there while the connect is under way, before any outcome is known.
    EXPECT_TRUE(std::filesystem::exists(data / "kill_switch.json"));
    service.go_on();

    ASSERT_TRUE(service.reached());
    EXPECT_EQ(dump().names, transition_names()) << "a failed connect keeps the transition set";
    service.go_on();
    // Has to come before the log and the bridge are read, because the stop steps run after the
    // last `go_on()`.
    ASSERT_TRUE(service.passed()) << service.output();

    std::stringstream log;
    log << std::ifstream(child_log).rdbuf();
    EXPECT_NE(log.str().find("Connect failed: kill switch keeps blocking traffic until disconnect"), std::string::npos);
    EXPECT_NE(log.str().find("Kill switch bridge armed: traffic stays blocked while the service is stopped"),
              std::string::npos);

    // No service runs: only the bridge, under its fixed keys, still blocking.
    auto bridge = dump();
    // A different sublayer key from the running service's, and the only one present: the service's
    // own set is gone and the bridge has taken over with the same filter names.
    EXPECT_EQ(bridge.sublayers, std::vector<std::string>{"VDNZNPSKCorvane#"});
    EXPECT_EQ(bridge.names, transition_names());
    // Fatal on purpose, as the loop below indexes up to 25. The bridge's filters are expected
    // under keys derived from their position, so a changed order fails here as well.
    ASSERT_EQ(bridge.keys.size(), 26u);
    for (uint16_t i = 0; i < 26; ++i) EXPECT_EQ(bridge.keys[i], wfp::keys::bridge_filter_key(i).text());
    expect_transition_decisions();

    // The next run: the start removes the bridge; DisableKillSwitch after a
    // connect's preparation leaves nothing.
    ASSERT_TRUE(kill_switch::remove_bridge());
    asio::io_context io;
    VpnHandler h = make_handler(data);
    run(io, h.prepare_connect(kServer, 443));
    EXPECT_EQ(dump().sublayers, std::vector<std::string>{"VDNZNPSKCorvane!"});
    EXPECT_TRUE(commands::disable_kill_switch(h).success);
    // Looks at the platform first, then at the reported status and the saved file, since all three
    // have to agree that the kill switch is off.
    auto off = dump();
    EXPECT_TRUE(off.sublayers.empty());
    EXPECT_TRUE(off.names.empty());
    ASSERT_TRUE(h.status().status.has_value());
    EXPECT_FALSE(h.status().status->kill_switch_active);
    EXPECT_FALSE(std::filesystem::exists(data / "kill_switch.json"));
}

}  // namespace
}  // namespace guards_test
