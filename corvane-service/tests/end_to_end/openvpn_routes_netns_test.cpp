// What a real OpenVPN tunnel does to the routes it finds and to the traffic
// of the machine: the administrator's routes stand as they were, whatever
// the configuration or the server asks for, across a link that goes down
// and up; the default route is taken in two halves; a restart inside keeps
// the machine's traffic in the tunnel while the status says connected; what
// was meant for the tunnel stops at a dead end whichever way its device
// goes; the tunnel's resolvers stay in it; and the push is read as OpenVPN
// reads it.

#include "openvpn_fixture.hpp"

#include <algorithm>
#include <fstream>

using namespace openvpn_test;

namespace {

constexpr auto kResumeLimit = 90s;
constexpr auto kProbeLimit = 10s;
// OpenVPN's 60 s to reconnect, and the checks around it.
constexpr auto kReconnectLossLimit = 120s;
constexpr uint16_t kProbePort = 7009;
constexpr uint16_t kResolverPort = 53;
// In the server's namespace, on its loopback.
constexpr uint16_t kServerManagementPort = 7506;
// What the administrator has: a default route, a host route to the VPN
// server, and a route for a network the server also pushes, each with its
// protocol, metric and MTU.
const std::vector<std::string> kAdministrators = {
    "default via 192.0.2.2 dev cv0 proto static metric 50 mtu 1400",
    "198.51.100.1 via 192.0.2.2 dev cv0",
    "10.9.0.0/16 via 192.0.2.2 dev cv0 proto static metric 20 mtu 1300",
};

// `refused`: the kernel had no way for it and said so at once.
enum class Went { tunnel, outside, refused, nowhere };

std::ostream& operator<<(std::ostream& os, Went w) {
    const char* names[] = {"tunnel", "outside", "refused", "nowhere"};
    return os << names[static_cast<int>(w)];
}

class OpenVpnRoutes : public OpenVpnThroughThePipe {
protected:
    void SetUp() override {
        OpenVpnThroughThePipe::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Packets heard beside the tunnel: those that reach the gateway's side
        // of the link for a port the probes use.
        ASSERT_EQ(sh("ip netns exec " + peer_ns_ +
                     " nft -f - <<'EOF'\ntable inet heard {\n chain in {\n  type filter hook prerouting priority -300;\n"
                     "  iifname \"cv1\" udp dport { " + std::to_string(kProbePort) + ", " +
                     std::to_string(kResolverPort) + " } counter\n }\n}\nEOF")
                      .exit_code,
                  0);
    }

    // The administrator's routes as `ip route` shows them, in place of the
    // fixture's plain default route.
    static void add_administrators_routes() {
        (void)sh("ip route del default");
        for (const auto& route : kAdministrators) ASSERT_EQ(sh("ip route add " + route).exit_code, 0) << route;
    }

    static std::vector<std::string> main_table() { return lines_of(sh("ip -4 route show table main").out); }

    static void expect_administrators_routes(const char* when) {
        const auto table = main_table();
        for (const auto& route : kAdministrators) {
            EXPECT_NE(std::find(table.begin(), table.end(), route + " "), table.end())
                << when << ": " << route << "\n" << sh("ip -4 route show table main").out;
        }
    }

    std::uint64_t heard_outside() const {
        const auto out = sh("ip netns exec " + peer_ns_ + " nft list table inet heard").out;
        const auto at = out.find("counter packets ");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 16));
    }

    // Packets the device took to send: into the tunnel, whether or not
    // OpenVPN reads them at once.
    static std::uint64_t sent_by(const std::string& device) {
        std::ifstream dev("/proc/net/dev");
        for (std::string line; std::getline(dev, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || text_fields(line.substr(0, colon)) != std::vector<std::string>{device})
                continue;
            const auto fields = text_fields(line.substr(colon + 1));
            return std::stoull(fields.at(9)) + std::stoull(fields.at(11));  // transmitted packets and drops
        }
        return 0;
    }

    // Where one datagram from this machine to `address` went: into `device`,
    // out beside the tunnel to the gateway, refused by the kernel, or (within
    // the bound) nowhere.
    Went probe(const std::string& address, const std::string& device, uint16_t port = kProbePort) const {
        const auto into = sent_by(device);
        const auto beside = heard_outside();
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto to = traffic::address(address, port);
        const bool sent = ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to.storage), to.size) == 5;
        ::close(fd);
        if (!sent) return Went::refused;
        Went went = Went::nowhere;
        (void)eventually(
            [&] {
                if (heard_outside() > beside) went = Went::outside;
                else if (sent_by(device) > into) went = Went::tunnel;
                return went != Went::nowhere;
            },
            kProbeLimit);
        return went;
    }

    // The network drops the tunnel's UDP both ways, at the server's side.
    std::string cut_tunnel() const {
        return "ip netns exec " + peer_ns_ +
               " nft -f - <<'EOF'\ntable inet cut {\n chain in {\n  type filter hook input priority 0;\n"
               "  udp dport 1194 drop\n }\n chain out {\n  type filter hook output priority 0;\n"
               "  udp sport 1194 drop\n }\n}\nEOF";
    }

    std::string status() { return poll(R"({"type":"GetStatus"})"); }
    static bool connected(const std::string& answer) {
        return answer.find(R"("state":"connected")") != std::string::npos;
    }
    // Connected, and the tunnel's server answers through it.
    bool carries() { return connected(status()) && sh(std::string("ping -c 1 -W 1 ") + kTunnelServer).exit_code == 0; }

    // Every route of the tables at exactly this prefix.
    static std::string routes_at(const std::string& prefix) {
        const char* family = prefix.find(':') == std::string::npos ? "-4" : "-6";
        return sh(std::string("ip ") + family + " route show table all exact " + prefix).out;
    }

    std::string openvpn_output() const { return read_file(machine_->root() / "service.out"); }

    // One command to the server's management interface (which start_server
    // is given), and its answer: read to its last line, as the interface
    // drops what it has not sent when the client quits.
    std::string tell_server(const std::string& command) const {
        const std::string talk =
            R"(exec 3<>/dev/tcp/127.0.0.1/$1 && printf "%s\r\n" "$2" >&3 && while IFS= read -r line <&3; do )"
            R"(printf "%s\n" "$line"; case $line in END*|SUCCESS:*|ERROR:*) break;; esac; done; )"
            R"(printf "quit\r\n" >&3)";
        return sh("ip netns exec " + peer_ns_ + " timeout 10 bash -c '" + talk + "' _ " +
                  std::to_string(kServerManagementPort) + " '" + command + "'")
            .out;
    }
    // The server's id of the newest client instance: a reconnect leaves the
    // one before it until the server drops it.
    std::string client_id() const {
        std::optional<std::size_t> column;
        unsigned long newest = 0;
        bool found = false;
        for (auto line : lines_of(tell_server("status 2"))) {
            while (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::string> fields;
            for (std::size_t at = 0;;) {
                const auto comma = line.find(',', at);
                fields.push_back(line.substr(at, comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            if (fields.size() > 1 && fields[0] == "HEADER" && fields[1] == "CLIENT_LIST") {
                const auto it = std::ranges::find(fields, "Client ID");
                if (it != fields.end()) column = static_cast<std::size_t>(it - fields.begin()) - 1;
            } else if (column && fields[0] == "CLIENT_LIST" && fields.size() > *column) {
                newest = std::max(newest, std::stoul(fields[*column]));
                found = true;
            }
        }
        return found ? std::to_string(newest) : std::string();
    }

    void disconnect_leaves(const std::string& before) {
        const std::string disconnected = request(R"({"type":"Disconnect"})");
        EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
        EXPECT_EQ(routing_table(), before);
    }
};

}  // namespace

// Both sources, the configuration and the push: a redirect without "def1"
// (which OpenVPN would answer by replacing the default route), and a route
// past the tunnel beside the administrator's own, across a link that goes
// down and up and whose routes the administrator puts back. The server's
// host route is the administrator's throughout.
TEST_F(OpenVpnRoutes, TheAdministratorsRoutesStandAsTheyWere) {
    add_administrators_routes();
    const std::string before = routing_table();
    start();
    struct Case {
        const char* name;
        std::string config;
        std::string push;
        bool link_goes_down;
    };
    const std::vector<Case> cases = {
        {"a redirect without def1 in the configuration", "nobind\nredirect-gateway\n", "", false},
        {"a redirect without def1 pushed", "nobind\n", "push \"redirect-gateway\"\n", false},
        {"a route past the tunnel in the configuration",
         "nobind\nredirect-gateway def1\nroute 10.9.0.0 255.255.0.0 net_gateway\n", "", true},
        {"a route past the tunnel pushed", "nobind\n",
         "push \"redirect-gateway def1 bypass-dhcp\"\npush \"route 10.9.0.0 255.255.0.0 net_gateway\"\n", true},
        // The service's own verb and mute hold over these, so the push shows.
        {"a redirect pushed to a configuration at verb 0", "nobind\nverb 0\n", "push \"redirect-gateway def1\"\n",
         false},
        {"a redirect pushed to a configuration that mutes", "nobind\nmute 1\n", "push \"redirect-gateway def1\"\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_server("keepalive 1 5\n" + c.push);
        const std::string answer = connect(c.config);
        ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
        expect_administrators_routes("connected");
        const auto table = main_table();
        for (const char* half : {"0.0.0.0/1 dev tun0 proto 89 ", "128.0.0.0/1 dev tun0 proto 89 "}) {
            EXPECT_TRUE(std::ranges::any_of(table, [&](const std::string& r) { return r.starts_with(half); }))
                << half << "\n" << sh("ip route").out;
        }
        EXPECT_EQ(probe(kLinkHost, "tun0"), Went::tunnel);

        if (c.link_goes_down) {
            ASSERT_EQ(sh("ip link set cv0 down && ip link set cv0 up").exit_code, 0);
            for (const auto& route : kAdministrators) (void)sh("ip route add " + route);
            expect_administrators_routes("after the link came back");
            // The tunnel resumes: its route to the server is made again by the
            // way out there is now.
            EXPECT_TRUE(eventually([&] { return carries(); }, kResumeLimit)) << status() << sh("ip route").out;
            EXPECT_EQ(probe(kLinkHost, "tun0"), Went::tunnel);
        }
        disconnect_leaves(before);
    }
}

// The issue's case: a tunnel whose UDP the network drops both ways, with no
// persist-tun in the configuration and no kill switch. OpenVPN restarts
// inside; while the status says connected, no probe leaves beside the
// tunnel; once the network carries the tunnel again, it resumes.
TEST_F(OpenVpnRoutes, ARestartInsideKeepsTrafficInTheTunnel) {
    start_server("keepalive 1 5\n");
    start();
    const std::string answer = connect("nobind\nredirect-gateway def1\n");
    ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
    ASSERT_EQ(probe(kLinkHost, "tun0"), Went::tunnel);

    ASSERT_EQ(sh(cut_tunnel()).exit_code, 0);
    ASSERT_TRUE(eventually(
        [&] { return read_file(machine_->root() / "service.out").find("SIGUSR1[soft,ping-restart]") != std::string::npos; },
        kLossLimit))
        << read_file(machine_->root() / "service.out");
    int while_connected = 0;
    for (int sample = 0; sample < 19; ++sample) {
        const std::string now = status();
        const Went went = probe(kLinkHost, "tun0");
        if (!connected(now)) continue;
        ++while_connected;
        EXPECT_EQ(went, Went::tunnel) << "sample " << sample << ": " << now;
    }
    EXPECT_GT(while_connected, 0);

    ASSERT_EQ(sh("ip netns exec " + peer_ns_ + " nft delete table inet cut").exit_code, 0);
    EXPECT_TRUE(eventually([&] { return carries(); }, kResumeLimit)) << status();
    EXPECT_EQ(probe(kLinkHost, "tun0"), Went::tunnel);
}

// A tunnel the network never carries again is reported lost, within the
// bound OpenVPN is given to reconnect, and its routes go.
TEST_F(OpenVpnRoutes, ATunnelThatDoesNotComeBackIsReportedLost) {
    start_server("keepalive 1 5\n");
    start();
    const std::string before = routing_table();
    const std::string answer = connect("nobind\nredirect-gateway def1\n");
    ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
    ASSERT_EQ(sh(cut_tunnel()).exit_code, 0);
    std::string lost;
    EXPECT_TRUE(eventually(
        [&] {
            lost = status();
            return lost.find(R"("state":"error")") != std::string::npos;
        },
        kReconnectLossLimit));
    EXPECT_NE(lost.find(R"("error_message":"Connection lost: OpenVPN did not reconnect within 60 s")"),
              std::string::npos)
        << lost;
    EXPECT_EQ(routing_table(), before);
}

// The device goes all the same (here deleted under OpenVPN): nothing meant
// for the tunnel leaves beside it meanwhile, two checks in a row without it
// are a loss, and the tunnel's routes go with the teardown.
TEST_F(OpenVpnRoutes, ADeviceThatGoesIsALoss) {
    start_server();
    start();
    const std::string before = routing_table();
    const std::string answer = connect("nobind\nredirect-gateway def1\n");
    ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
    ASSERT_EQ(sh("ip link del tun0").exit_code, 0);
    // Until the loss is seen, what was meant for the tunnel stops here.
    EXPECT_EQ(probe(kLinkHost, "tun0"), Went::refused);
    std::string lost;
    EXPECT_TRUE(eventually(
        [&] {
            lost = status();
            return lost.find(R"("state":"error")") != std::string::npos;
        },
        kLossLimit));
    EXPECT_NE(lost.find(R"("error_message":"Connection lost: the TUN interface disappeared")"), std::string::npos)
        << lost;
    EXPECT_EQ(routing_table(), before);
}

// The tunnel's own route to the server goes with its link: once the link is
// back and the administrator's default route with it, the route is made
// again by that way out and the tunnel resumes, traffic through it.
TEST_F(OpenVpnRoutes, AfterTheLinkComesBackTheTunnelResumes) {
    start_server("keepalive 1 5\n");
    start();
    const std::string before = routing_table();
    const std::string answer = connect("nobind\nredirect-gateway def1\n");
    ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
    const std::string pin = std::string(kServer) + " via 192.0.2.2 dev cv0 proto 89 ";
    auto pinned = [&] {
        const auto table = main_table();
        return std::find(table.begin(), table.end(), pin) != table.end();
    };
    ASSERT_TRUE(pinned()) << sh("ip route").out;

    ASSERT_EQ(sh("ip link set cv0 down && ip link set cv0 up && ip route add default via 192.0.2.2").exit_code, 0);
    EXPECT_TRUE(eventually([&] { return pinned() && carries(); }, kResumeLimit)) << status() << sh("ip route").out;
    EXPECT_EQ(probe(kLinkHost, "tun0"), Went::tunnel);
    disconnect_leaves(before);
}

// "bypass-dns" routes nothing past the tunnel, as OpenVPN on Linux routes
// nothing for it: the tunnel's resolver is queried through the tunnel,
// whether the push or the configuration asks for the bypass, with the kill
// switch off and on.
TEST_F(OpenVpnRoutes, TheTunnelsResolverIsQueriedThroughIt) {
    start();
    struct Case {
        const char* name;
        std::string config;
        std::string push;
        std::string resolver;
    };
    const std::vector<Case> cases = {
        {"the bypass pushed, a resolver beside the server", "nobind\n",
         "push \"redirect-gateway def1 bypass-dns\"\npush \"dhcp-option DNS 198.51.100.53\"\n", "198.51.100.53"},
        {"the bypass configured, a private resolver", "nobind\nredirect-gateway def1 bypass-dns\n",
         "push \"dhcp-option DNS 10.66.0.53\"\n", "10.66.0.53"},
    };
    for (const auto& c : cases) {
        start_server(c.push);
        for (const bool kill_switch : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kill_switch ? ", the kill switch on" : ", the kill switch off"));
            const std::string before = routing_table();
            if (kill_switch) {
                ASSERT_EQ(enable_kill_switch(kServer, "tun0"), R"({"success":true})");
            }
            const std::string answer = connect(c.config);
            ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
            EXPECT_EQ(routes_at(c.resolver + "/32"), "");
            EXPECT_EQ(probe(c.resolver, "tun0", kResolverPort), Went::tunnel) << sh("ip route").out;
            disconnect_leaves(before);
            if (kill_switch) {
                EXPECT_EQ(request(R"({"type":"DisableKillSwitch"})"), R"({"success":true})");
            }
        }
    }
}

// Behind each route into the tunnel stands a dead end ahead of every other
// route of its prefix, the administrator's included. Whichever way the
// device goes (deleted under OpenVPN; closed and opened anew by a restart
// inside whose push changed; closed as OpenVPN ends at the server's word),
// nothing meant for the tunnel leaves by the link while the status says
// connected, the loss is reported, and the administrator's routes stand as
// they were. One server throughout: its management interface restarts or
// halts the client, and the client's own file there changes what the next
// connection is pushed.
TEST_F(OpenVpnRoutes, TheDeadEndStandsAheadOfEveryOtherRoute) {
    add_administrators_routes();
    // The administrator's own way to the network the server routes by its
    // gateway in the tunnel: nearer than the redirect's dead ends.
    ASSERT_EQ(sh("ip route add 10.2.0.0/16 via 192.0.2.2 dev cv0 proto static metric 20").exit_code, 0);
    const fs::path pushed_to_client = pki() / "ccd" / "client";
    fs::create_directories(pushed_to_client.parent_path());
    start_server("management 127.0.0.1 " + std::to_string(kServerManagementPort) +
                 "\nclient-config-dir ccd\npush \"redirect-gateway def1\"\npush \"route 10.9.0.0 255.255.0.0\"\n"
                 "push \"route 10.2.0.0 255.255.0.0 " + kTunnelServer + "\"\n");
    start();
    enum class Trigger { device_deleted, restart_with_a_new_push, server_halts };
    struct Case {
        const char* name;
        Trigger trigger;
        std::vector<std::string> also;  // further routes of the administrator's
        const char* lost;
    };
    const std::vector<Case> cases = {
        // First, while OpenVPN's output is short: a deleted device floods it.
        {"a restart with a new push", Trigger::restart_with_a_new_push, {}, "the TUN interface disappeared"},
        {"the device deleted", Trigger::device_deleted, {}, "the TUN interface disappeared"},
        {"the server halts the client", Trigger::server_halts, {}, "OpenVPN exited"},
        {"the device deleted, the administrator's own default halves",
         Trigger::device_deleted,
         {"0.0.0.0/1 via 192.0.2.2 dev cv0 metric 100", "128.0.0.0/1 via 192.0.2.2 dev cv0 metric 100"},
         "the TUN interface disappeared"},
    };
    // Meant for the tunnel: by the pushed route, by the one through the
    // tunnel's gateway (both with the administrator's of the prefix beside
    // them), and by the redirect.
    const std::vector<std::string> meant = {"10.9.0.7", "10.2.0.7", kLinkHost};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& route : c.also) ASSERT_EQ(sh("ip route add " + route).exit_code, 0) << route;
        const std::string before = routing_table();
        const std::string answer = connect("nobind\n");
        ASSERT_TRUE(connected(answer)) << answer << read_file(err_file());
        for (const auto& to : meant) EXPECT_EQ(probe(to, "tun0"), Went::tunnel) << to;

        switch (c.trigger) {
            case Trigger::device_deleted: ASSERT_EQ(sh("ip link del tun0").exit_code, 0); break;
            case Trigger::restart_with_a_new_push: {
                write_file(pushed_to_client, "push \"route 10.5.0.0 255.255.0.0\"\n");
                const std::string id = client_id();
                ASSERT_FALSE(id.empty()) << tell_server("status 2");
                const std::string told = tell_server("client-kill " + id);
                ASSERT_NE(told.find("SUCCESS"), std::string::npos) << told;
                break;
            }
            case Trigger::server_halts: {
                const std::string id = client_id();
                ASSERT_FALSE(id.empty()) << tell_server("status 2");
                const std::string told = tell_server("client-kill " + id + " HALT");
                ASSERT_NE(told.find("SUCCESS"), std::string::npos) << told;
                break;
            }
        }
        // Each sample counts while the status after it still says connected:
        // the loss is for good, so the probes were sent before it.
        int while_connected = 0;
        std::vector<int> heard(meant.size());
        std::string now;
        EXPECT_TRUE(eventually(
            [&] {
                std::vector<Went> went;
                for (const auto& to : meant) went.push_back(probe(to, "tun0"));
                now = status();
                if (!connected(now)) return now.find(R"("state":"error")") != std::string::npos;
                ++while_connected;
                for (std::size_t i = 0; i < meant.size(); ++i) heard[i] += went[i] == Went::outside;
                return false;
            },
            kLossLimit))
            << now;
        EXPECT_GT(while_connected, 0);
        for (std::size_t i = 0; i < meant.size(); ++i) {
            EXPECT_EQ(heard[i], 0) << meant[i] << " heard outside, of " << while_connected << " samples";
        }
        EXPECT_NE(now.find(std::string(R"("error_message":"Connection lost: )") + c.lost + "\""), std::string::npos)
            << now;
        if (c.trigger == Trigger::restart_with_a_new_push) {
            EXPECT_NE(openvpn_output().find("Pulled options changed on restart, will need to close and reopen TUN/TAP "
                                            "device"),
                      std::string::npos)
                << openvpn_output();
        }
        EXPECT_EQ(routing_table(), before);
        disconnect_leaves(before);
        fs::remove(pushed_to_client);
        for (const auto& route : c.also) (void)sh("ip route del " + route);
    }
}

// The push read as OpenVPN reads it: each option's words as its parser
// gives them, and what it refuses or a filter drops left out.
TEST_F(OpenVpnRoutes, ThePushIsReadAsOpenVpnReadsIt) {
    start();
    const std::vector<std::string> halves = {"0.0.0.0/1 dev tun0 proto 89 ", "128.0.0.0/1 dev tun0 proto 89 "};
    struct Case {
        const char* name;
        std::string config;
        std::string server;               // further server directives
        std::vector<std::string> made;    // routes, as `ip route` begins them
        std::vector<std::string> absent;  // prefixes with no route at all
        bool redirected;                  // the host beside is reached through the tunnel
    };
    const std::vector<Case> cases = {
        {"the option's name quoted", "nobind\n", R"(push "\"redirect-gateway\" def1")" "\n", halves, {}, true},
        {"a route the client's filter drops, redacted in the log from its echo", "nobind\npull-filter ignore \"route 10.9\"\n",
         "push \"route 10.9.0.0 255.255.0.0 net_gateway echo x\"\n", {}, {"10.9.0.0/16"}, false},
        {"an IPv6 route by a gateway word", "nobind\n",
         "server-ipv6 2001:db8:98::/64\npush \"route-ipv6 2001:db8:100::/48 net_gateway\"\n"
         "push \"route-ipv6 2001:db8:200::/48\"\n",
         {"2001:db8:200::/48 dev tun0 proto 89 "}, {"2001:db8:100::/48"}, false},
        {"IPv4 taken back by the configuration, redirected by the push", "nobind\nredirect-gateway ipv6 !ipv4\n",
         "push \"redirect-gateway def1\"\n", halves, {}, true},
        {"a route with a quote left open", "nobind\n", R"(push "route 10.1.0.0 255.255.0.0 \"")" "\n", {},
         {"10.1.0.0/16"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_server(c.server);
        const std::string before = routing_table();
        const std::string answer = connect(c.config);
        if (!connected(answer)) {  // and on to the next row: each stands alone
            ADD_FAILURE() << answer << "\n" << openvpn_output();
            continue;
        }
        const std::string during = routing_table();
        for (const auto& route : c.made) {
            EXPECT_TRUE(std::ranges::any_of(lines_of(during), [&](const std::string& r) { return r.starts_with(route); }))
                << route << "\n" << during;
        }
        for (const auto& prefix : c.absent) EXPECT_EQ(routes_at(prefix), "") << prefix;
        if (c.redirected) {
            EXPECT_EQ(probe(kLinkHost, "tun0"), Went::tunnel);
        }
        disconnect_leaves(before);
    }
}
