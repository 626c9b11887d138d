// What a real OpenVPN tunnel does to the routes it finds and to the traffic
// of the machine: the administrator's routes stand as they were, whatever
// the configuration or the server asks for, across a link that goes down
// and up; the default route is taken in two halves; and a restart inside
// keeps the machine's traffic in the tunnel while the status says connected.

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
        // of the link for the probe's port.
        ASSERT_EQ(sh("ip netns exec " + peer_ns_ +
                     " nft -f - <<'EOF'\ntable inet heard {\n chain in {\n  type filter hook prerouting priority -300;\n"
                     "  iifname \"cv1\" udp dport " + std::to_string(kProbePort) + " counter\n }\n}\nEOF")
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
    Went probe(const std::string& address, const std::string& device) const {
        const auto into = sent_by(device);
        const auto beside = heard_outside();
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto to = traffic::address(address, kProbePort);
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
