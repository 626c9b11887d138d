// The connect flow from the request to the frames the fake service
// receives, through the fake back end.

#include "fakes/service/fake_service.hpp"
#include "manager_fixture.hpp"
#include "vpn/wireguard_patch.hpp"

#include <filesystem>

namespace manager_test {
namespace {

namespace ipc = corvane_common::ipc;
using corvane_core::vpn::ConnectRequest;
using corvane_core::vpn::Server;
using corvane_core::vpn::VpnManager;
using corvane_core::vpn::VpnProtocol;
using fake_service::FakeService;

// Each of the four sample configurations has a port of its own (1194, 51821, 8443, 8388), so the
// port a manager remembers shows which text it was read from.
const std::string kOvpn = "client\nremote vpn.example.test 1194 udp\n";
const std::string kWg =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 203.0.113.10:51821\n";
const std::string kVless = "vless://0b1c9f8e-1d2e-4f3a-9b8c-7d6e5f4a3b2c@vpn.example:8443?security=tls&sni=s.example";
const std::string kSs = "ss://aes-256-gcm:secret@203.0.113.5:8388";

class Connect : public ManagerTest {
protected:
    // Every test of this fixture starts signed in, with s1 as the one listed server; a test that
    // needs other servers calls list() again to replace the answer.
    Connect() {
        signed_in();
        list({server_json("s1")});
    }

    void list(std::initializer_list<std::string> servers) {
        backend.on(H0, "GET", kServers, {200, kJson, servers_body(servers)});
    }
    void config(std::string_view api_name, std::string body, std::string id = "s1") {
        backend.on(H0, "GET", config_path(id, api_name), {200, kJson, std::move(body)});
    }

    // Takes the manager from the caller, who can then look at its cells or connect a second time
    // with the same state.
    std::expected<void, CoreError> connect(VpnManager& m, ConnectRequest request) {
        return rt.run(m.connect(std::move(request)));
    }
    // Uses a manager that is gone when the call returns, for tests that look only at the result,
    // the log or the frames.
    std::expected<void, CoreError> connect(ConnectRequest request) {
        auto m = manager();
        return connect(m, std::move(request));
    }

    static ConnectRequest request(VpnProtocol protocol, std::string id = "s1") {
        ConnectRequest r;
        r.server_id = std::move(id);
        r.protocol = protocol;
        return r;
    }

    // A frame wraps the command with other fields, so the tests compare the inner object and stay
    // independent of the rest.
    static nlohmann::json command(const std::string& payload) { return nlohmann::json::parse(payload)["command"]; }

    // A snapshot of what the manager believes it is connected to. An empty one equals the state
    // before any connect.
    struct Cells {
        std::optional<std::string> server;
        std::optional<VpnProtocol> protocol;
        std::optional<uint16_t> port;
        bool operator==(const Cells&) const = default;
    };
    Cells cells(VpnManager& m) {
        // The manager is a parameter and not a capture, so the coroutine frame owns its copy for
        // as long as it runs.
        return rt.run([](VpnManager m) -> asio::awaitable<Cells> {
            Cells c;
            c.protocol = *co_await m.current_protocol->read();
            auto server = co_await m.current_server->read();
            // The stored server is itself optional and has to be checked before its id is read.
            if (*server) c.server = (*server)->id;
            c.port = *co_await m.current_server_port->read();
            co_return c;
        }(m));
    }

    // Runs for every test of this fixture. ConnectWithoutService leaves it out, so there nothing
    // answers the connection.
    FakeService service;
};

TEST_F(Connect, EachProtocolSendsItsCommandAndThenTheBypassRoute) {
    const std::string route = R"({"type":"AddBypassRoutes","ips":["203.0.113.10"],"gateway":"192.168.1.1"})";
    const struct {
        VpnProtocol protocol;
        std::string api_name;
        std::string body;
        std::string type;
        uint16_t port;
    } cases[] = {
        {VpnProtocol::openvpn, "ovpn", nlohmann::json{{"ovpn_file", kOvpn}}.dump(), "ConnectOpenVpn", 1194},
        {VpnProtocol::wireguard, "wg", nlohmann::json{{"conf_file", kWg}}.dump(), "ConnectWireGuard", 51821},
        {VpnProtocol::xray, "xray", nlohmann::json{{"vless_url", kVless}}.dump(), "ConnectXray", 8443},
        {VpnProtocol::shadowsocks, "shadowsocks", nlohmann::json{{"ss_url", kSs}}.dump(), "ConnectXray", 8388},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_name);
        // The service keeps its frames over all cases, so each case reads from the count it
        // started with.
        const size_t before = service.requests().size();
        config(c.api_name, c.body);
        auto m = manager();
        auto done = connect(m, request(c.protocol));
        // The message is built only when the assertion fails; on success there is no error() to
        // read.
        ASSERT_TRUE(done) << done.error().fmt();
        const auto frames = service.requests();
        // This has to stop the test on failure, since the indexes below rely on both frames being
        // there.
        ASSERT_EQ(frames.size(), before + 2);
        const auto sent = command(frames[before]);
        EXPECT_EQ(sent["type"], c.type);
        if (c.protocol == VpnProtocol::openvpn) {
            EXPECT_EQ(sent["config"], kOvpn);
        }
        if (c.protocol == VpnProtocol::wireguard) {
            // WireGuard text is not sent as received but patched first, whereas the OpenVPN text
            // above goes out unchanged.
            EXPECT_EQ(sent["config"], corvane_core::vpn::patch_wireguard_config(kWg, true));
        }
        // Xray and Shadowsocks share one command. It carries two JSON documents as strings inside
        // the JSON frame, so each has to be parsed separately to prove that it is valid.
        if (c.type == "ConnectXray") {
            for (const char* key : {"config_json", "xray_config_json"}) {
                const std::string document = sent[key];
                EXPECT_NE(document.find("\n  \""), std::string::npos) << key;  // two-space indents
                EXPECT_TRUE(nlohmann::json::accept(document)) << key;
            }
            // Both kinds of URL end in the same command type, so the host is what shows that the
            // right one was used.
            EXPECT_NE(sent.dump().find(c.protocol == VpnProtocol::xray ? "vpn.example" : "203.0.113.5"),
                      std::string::npos);
        }
        // The comparison includes the closing brace, which fixes the command as the last field of
        // the frame, and the index fixes the route as the frame after the connect.
        EXPECT_TRUE(frames[before + 1].ends_with("\"command\":" + route + "}")) << frames[before + 1];
        EXPECT_EQ(cells(m), (Cells{"s1", c.protocol, c.port}));
    }
    EXPECT_EQ(messages_starting("Default gateway: "),
              std::vector<std::string>(4, "Default gateway: Some(\"192.168.1.1\")"));
}

TEST_F(Connect, ConfigurationFieldsPerProtocol) {
    const struct {
        VpnProtocol protocol;
        std::string api_name;
        nlohmann::json body;
        std::string error;  // empty: connects
    } cases[] = {
        {VpnProtocol::openvpn, "ovpn", {{"conf_file", kWg}}, "VPN error: No OpenVPN config from API"},
        {VpnProtocol::wireguard, "wg", {{"ovpn_file", kOvpn}}, "VPN error: No WireGuard config from API"},
        {VpnProtocol::xray, "xray", {{"ss_url", kSs}}, "VPN error: No VLESS URL from API"},
        {VpnProtocol::xray, "xray", {{"vless_url", "vless://nothing"}}, "VPN error: Invalid VLESS URL: no @"},
        {VpnProtocol::shadowsocks, "shadowsocks", {{"vless_url", kSs}}, ""},
        {VpnProtocol::shadowsocks, "shadowsocks", {{"vless_url", kVless}}, "VPN error: No Shadowsocks URL from API"},
        {VpnProtocol::shadowsocks, "shadowsocks", {{"ss_url", "ss:/"}}, "VPN error: No Shadowsocks URL from API"},
        {VpnProtocol::shadowsocks,
         "shadowsocks",
         {{"ss_url", kVless}, {"vless_url", kSs}},
         "VPN error: No Shadowsocks URL from API"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const size_t before = service.requests().size();
        config(c.api_name, c.body.dump());
        // A new manager for each row starts with empty cells, so the check at the end shows that a
        // configuration error comes before anything is stored.
        auto m = manager();
        auto done = connect(m, request(c.protocol));
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error().fmt();
            continue;
        }
        EXPECT_EQ(outcome(done), c.error);
        EXPECT_EQ(service.requests().size(), before);  // nothing reaches the service
        EXPECT_EQ(cells(m), Cells{});
    }
}

TEST_F(Connect, ServerChoice) {
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump());
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump(), "gone");
    list({server_json("s1", "198.51.100.1"), server_json("s1", "198.51.100.2")});
    ASSERT_TRUE(connect(request(VpnProtocol::wireguard)));
    EXPECT_EQ(command(service.requests().back())["ips"], nlohmann::json::array({"198.51.100.1"}));

    // This id is missing from the list but has a configuration, so the connect can succeed only
    // through the saved entry, whose address then appears in the route.
    auto saved = request(VpnProtocol::wireguard, "gone");
    saved.saved_server = Server::deserialize(nlohmann::json::parse(server_json("gone", "198.51.100.9"))).value();
    ASSERT_TRUE(connect(saved));
    EXPECT_EQ(command(service.requests().back())["ips"], nlohmann::json::array({"198.51.100.9"}));
    EXPECT_EQ(messages_starting("Server gone is no longer listed"),
              std::vector<std::string>{"Server gone is no longer listed, trying the saved entry"});

    // A saved entry counts only if its id is the one asked for. The error carries no replacement,
    // which leaves two colons in a row where a known one would read "SERVER_GONE:s9:".
    saved.saved_server->id = "other";
    EXPECT_EQ(outcome(connect(saved)),
              "SERVER_GONE:: This server is no longer available. Please choose another location.");
}

TEST_F(Connect, AnUnreachableBackEndUsesEvenAnEmptyCachedListThenTheSavedEntry) {
    // An empty cached list is still a list: the network failure is covered by it, and the connect
    // then fails because s1 is not in it, not because the back end is unreachable.
    corvane_core::vpn::save_servers_cache({}, caches());
    backend.on(H0, "GET", kServers, kBlocked);
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump());
    auto saved = request(VpnProtocol::wireguard);
    EXPECT_EQ(outcome(connect(saved)),
              "SERVER_GONE:: This server is no longer available. Please choose another location.");
    EXPECT_EQ(messages_starting("Server list fetch failed (network), trying cache: ").size(), 1u);
    // The saved entry is tried after a cached list in the same way as after a fetched one.
    saved.saved_server = Server::deserialize(nlohmann::json::parse(server_json("s1"))).value();
    EXPECT_TRUE(connect(saved));
}

TEST_F(Connect, RefusalsRestoreTheCellsOnlyForUntouchedTunnels) {
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump());
    // Restoring depends on the error text. The first five rows are refusals that leave the running
    // tunnel alone, so the old values still hold. The match is case-sensitive, so "rate limited:
    // wait" does not count, and neither does an engine failure or an answer with no text. The
    // first row needs its own raw string delimiter because its content contains a closing
    // parenthesis followed by a quote.
    const struct {
        fake_service::Reply reply;
        std::string error;
        bool restored;
    } cases[] = {
        {fake_service::Reply::json(R"x({"success":false,"error":"VPN is busy (connect running)"})x"),
         "VPN error: VPN is busy (connect running)", true},
        {fake_service::Reply::json(R"({"success":false,"error":"Rate limited: wait 3s before connecting again"})"),
         "VPN error: Rate limited: wait 3s before connecting again", true},
        {fake_service::Reply::json(R"({"success":false,"error":"Authentication failed"})"),
         "VPN error: Authentication failed", true},
        {fake_service::Reply::json(R"({"success":false,"error":"Protocol version mismatch: got 2, expected 1"})"),
         "VPN error: Protocol version mismatch: got 2, expected 1", true},
        {fake_service::Reply::json(R"({"success":false,"error":"Invalid message: x"})"),
         "VPN error: Invalid message: x", true},
        {fake_service::Reply::json(R"({"success":false,"error":"rate limited: wait"})"),
         "VPN error: rate limited: wait", false},
        {fake_service::Reply::json(R"({"success":false,"error":"Connection lost: engine exited"})"),
         "VPN error: Connection lost: engine exited", false},
        {fake_service::Reply::json(R"({"success":false})"), "VPN error: Unknown error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto m = manager();
        // The connection the application knew before.
        service.on("ConnectOpenVpn", {fake_service::Reply::json(R"({"success":true})")});
        config("ovpn", nlohmann::json{{"ovpn_file", kOvpn}}.dump());
        ASSERT_TRUE(connect(m, request(VpnProtocol::openvpn)));
        // The state that a restore must bring back. It differs from the second connect in protocol
        // and port, so old and new values cannot be confused.
        const Cells before{"s1", VpnProtocol::openvpn, 1194};
        ASSERT_EQ(cells(m), before);

        service.on("ConnectWireGuard", {c.reply});
        // Counted again here because the first connect has already sent its own frames.
        const size_t frames = service.requests().size();
        EXPECT_EQ(outcome(connect(m, request(VpnProtocol::wireguard))), c.error);
        // Without a restore the cells name the attempted connection: they were set before the
        // service answered and stay so after the failure.
        EXPECT_EQ(cells(m), (c.restored ? before : Cells{"s1", VpnProtocol::wireguard, 51821}));
        EXPECT_EQ(service.requests().size(), frames + 1);  // no bypass route, no disconnect
    }
}

TEST_F(Connect, NoGatewayMeansNoBypassRoute) {
    // A bypass route needs a gateway to point to. Without one the connect still succeeds and sends
    // its single command.
    gateway.reset();
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump());
    ASSERT_TRUE(connect(request(VpnProtocol::wireguard)));
    EXPECT_EQ(service.types(), std::vector<std::string>{"ConnectWireGuard"});
    EXPECT_EQ(messages_starting("Default gateway: "), std::vector<std::string>{"Default gateway: None"});
}

// With type=xhttp and no usable address in the server entry, the host in the URL is looked up
// before the tunnel starts. A missing address and a blank one such as " " both lead to the lookup;
// an entry with an address skips it.
TEST_F(Connect, XrayEndpointAddress) {
    const std::string xhttp = "vless://uid@edge.example.test:443?security=tls&type=xhttp&sni=s.example";
    config("xray", nlohmann::json{{"vless_url", xhttp}}.dump(), "v6");
    config("xray", nlohmann::json{{"vless_url", "vless://uid@192.0.2.44:443?security=tls&type=xhttp"}}.dump(), "lit");
    config("xray", nlohmann::json{{"vless_url", xhttp}}.dump(), "set");
    list({server_json("v6", std::nullopt), server_json("lit", " "), server_json("set", "198.51.100.3")});
    // The only answer for this host is IPv6, which does not help: the connect fails before any
    // command is sent.
    resolver_answers["edge.example.test"] = {
        platform::resolver::Ipv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
    // A host that is already an address goes through the resolver too, so it needs an answer here.
    resolver_answers["192.0.2.44"] = {platform::resolver::Ipv4{192, 0, 2, 44}};

    EXPECT_EQ(outcome(connect(request(VpnProtocol::xray, "v6"))),
              "VPN error: Could not resolve the server address edge.example.test");
    EXPECT_EQ(messages_starting("XHTTP endpoint"),
              std::vector<std::string>{"XHTTP endpoint edge.example.test has no IPv4 address"});
    EXPECT_TRUE(service.requests().empty());

    ASSERT_TRUE(connect(request(VpnProtocol::xray, "lit")));
    EXPECT_EQ(messages_starting("XHTTP endpoint 192.0.2.44"),
              std::vector<std::string>{"XHTTP endpoint 192.0.2.44 resolved to 192.0.2.44 before the tunnel"});
    EXPECT_EQ(command(service.requests().back())["ips"], nlohmann::json::array({"192.0.2.44"}));

    // The earlier lookups are dropped so that the empty list below speaks for this connect alone.
    lookups.clear();
    ASSERT_TRUE(connect(request(VpnProtocol::xray, "set")));
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(command(service.requests().back())["ips"], nlohmann::json::array({"198.51.100.3"}));
}

TEST_F(Connect, SplitTunnellingOnlyReachesTheXrayEngines) {
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump());
    auto r = request(VpnProtocol::wireguard);
    // Three names are given but the log counts two: the empty one is left out. The request is not
    // refused over the unsupported protocol; the setting is dropped with a log line.
    r.split_tunnel = corvane_core::vpn::SplitTunnelConfig{corvane_core::vpn::SplitTunnelMode::exclude,
                                                          {"firefox.exe", "C:\\Apps\\game.exe", ""}};
    ASSERT_TRUE(connect(r));
    EXPECT_EQ(messages_starting("Split tunneling"),
              (std::vector<std::string>{"Split tunneling requested with WireGuard; only Xray/Shadowsocks support it, "
                                        "ignoring",
                                        "Split tunneling Exclude with 2 app(s)"}));
    EXPECT_EQ(command(service.requests().front()).size(), 2u);  // type and config only
}

TEST_F(Connect, AFailedRequestResetsTheServiceAndCancelsOnlyWhatWasSent) {
    config("wg", nlohmann::json{{"conf_file", kWg}}.dump());
    // The service receives the command and never answers, so the client runs into its time limit.
    service.on("ConnectWireGuard", {fake_service::Reply::silent()});
    // A copy of a manager's seams, changed before the manager under test is made from it, so the
    // short limit applies to that one only.
    auto seams = *manager().seams;
    // Long enough for the request to be written on a loaded machine.
    seams.service.time_limit = 2s;
    auto m = VpnManager::new_state(api, seams);
    EXPECT_EQ(outcome(connect(m, request(VpnProtocol::wireguard))),
              "Service error: Service response timed out after 75s");
    EXPECT_EQ(service.types(), (std::vector<std::string>{"ConnectWireGuard", "Disconnect"}));
    // The command had been written, so the service may be working on it and has to be told to
    // cancel; ConnectWithoutService shows the other case.
    EXPECT_TRUE(std::filesystem::exists(root.cancel_file()));
    EXPECT_EQ(messages_starting("Service command failed: "),
              std::vector<std::string>{"Service command failed: Service error: Service response timed out after 75s, "
                                       "sending disconnect to reset state"});
    // A timeout leaves open whether the tunnel was changed, so the earlier state is not restored
    // and the cells keep the attempted connection.
    EXPECT_EQ(cells(m), (Cells{"s1", VpnProtocol::wireguard, 51821}));
}

// No fake service is running here.
class ConnectWithoutService : public ManagerTest {};

TEST_F(ConnectWithoutService, NothingWrittenMeansNoCancel) {
    // This fixture has no set-up of its own, so sign-in, server list and configuration are
    // prepared here to let the connect get as far as the service.
    signed_in();
    backend.on(H0, "GET", kServers, {200, kJson, servers_body({server_json("s1")})});
    backend.on(H0, "GET", config_path("s1", "ovpn"), {200, kJson, nlohmann::json{{"ovpn_file", kOvpn}}.dump()});
    auto m = manager();
    ConnectRequest r;
    r.server_id = "s1";
    r.protocol = VpnProtocol::openvpn;
    // The reset that follows fails as well, but the caller gets the error of the connect itself.
    const auto text = outcome(rt.run(m.connect(r)));
    EXPECT_EQ(text,
              "Service error: Cannot connect to Corvane service (is it running?): The system cannot find the file "
              "specified. (os error 2)");
    // No connection was ever opened, so there is no command under way to cancel, and the file must
    // not appear.
    EXPECT_FALSE(std::filesystem::exists(root.cancel_file()));
    // Five for the connect and five for the reset that follows it.
    EXPECT_EQ(messages_starting("Pipe connect attempt ").size(), 10u);
}

}  // namespace
}  // namespace manager_test
