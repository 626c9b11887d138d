// The tunnel's routes in a network namespace of the test's own: a link with
// the administrator's routes, and a device that stands for the tunnel's.
// What counts as made, where the dead end stands, which routes are made
// again after a link went down, and what is left to others.

#include "platform/tunnel_routes.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using platform::tunnel_routes::Path;
using platform::tunnel_routes::Route;
namespace tunnel_routes = platform::tunnel_routes;

constexpr const char* kTunnel = "tun0";

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

Route v4(std::string prefix, Path path, std::string gateway = {}, std::optional<uint32_t> metric = {}) {
    return {false, std::move(prefix), path, std::move(gateway), metric};
}

class TunnelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        // cv0 is the link, with the administrator's default route; tun0 the
        // tunnel's device, its peer 10.98.0.1 inside it.
        ASSERT_TRUE(sh("ip link set lo up && ip link add cv0 type veth peer name cv1 && "
                       "ip addr add 192.0.2.1/24 dev cv0 && ip link set cv0 up && ip link set cv1 up && "
                       "ip route add default via 192.0.2.2 && ip link add tun0 type veth peer name tun1 && "
                       "ip addr add 10.98.0.2/24 dev tun0 && ip link set tun0 up && ip link set tun1 up"));
    }

    static std::string route_at(const std::string& prefix) { return output_of("ip route show table main " + prefix); }
    // Where the kernel sends a packet to `address`: the route's line, or its refusal.
    static std::string way_to(const std::string& address) { return output_of("ip route get " + address); }
};

// A route into the tunnel counts as made only where it is the one in force
// on the tunnel's device: one of the administrator's at its key, or ahead of
// it, is named; and so is one at the key of its dead end.
TEST_F(TunnelRoutes, ARouteIntoTheTunnelCountsOnlyInForceOnItsDevice) {
    struct Case {
        const char* name;
        const char* administrators;
        Route route;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"at its key", "10.9.0.0/16 via 192.0.2.2 dev cv0", v4("10.9.0.0/16", Path::tunnel),
         "Unable to add route 10.9.0.0/16: the route 10.9.0.0/16 via 192.0.2.2 dev cv0 is in the way"},
        {"ahead of it", "10.9.0.0/16 via 192.0.2.2 dev cv0 metric 5", v4("10.9.0.0/16", Path::tunnel, {}, 10),
         "Unable to add route 10.9.0.0/16: the route 10.9.0.0/16 via 192.0.2.2 dev cv0 metric 5 is in the way"},
        {"a gateway's route ahead of it", "10.9.0.0/16 via 192.0.2.2 dev cv0 metric 5",
         v4("10.9.0.0/16", Path::gateway, "10.98.0.1", 10),
         "Unable to add route 10.9.0.0/16: the route 10.9.0.0/16 via 192.0.2.2 dev cv0 metric 5 is in the way"},
        {"at its dead end's key", "10.9.0.0/16 via 192.0.2.2 dev cv0 metric 11", v4("10.9.0.0/16", Path::tunnel, {}, 10),
         "Unable to add route 10.9.0.0/16: the route 10.9.0.0/16 via 192.0.2.2 dev cv0 metric 11 is in the way"},
        {"a gateway beside the tunnel", "", v4("10.9.0.0/16", Path::gateway, "192.0.2.5"),
         "Unable to add route 10.9.0.0/16: its gateway 192.0.2.5 is not inside the tunnel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.administrators) {
            ASSERT_TRUE(sh(std::string("ip route add ") + c.administrators));
        }
        const std::string before = route_at("10.9.0.0/16");
        auto added = tunnel_routes::add({c.route}, kTunnel);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), c.error);
        tunnel_routes::remove_all();
        EXPECT_EQ(route_at("10.9.0.0/16"), before);
        (void)sh("ip route flush 10.9.0.0/16");
    }
}

// The dead end stands right behind the tunnel's route, ahead of the
// administrator's of the same prefix: when the device goes, the traffic
// stops rather than leaving by the link; once the tunnel's routes are
// removed, the administrator's route is in force as it was.
TEST_F(TunnelRoutes, TheDeadEndStandsAheadOfEveryOtherRouteOfThePrefix) {
    ASSERT_TRUE(sh("ip route add 10.9.0.0/16 via 192.0.2.2 dev cv0 proto static metric 20 && "
                   "ip route add 0.0.0.0/1 via 192.0.2.2 dev cv0 metric 100 && "
                   "ip route add 128.0.0.0/1 via 192.0.2.2 dev cv0 metric 100"));
    // The device's own subnet goes with it.
    const std::string before = output_of("ip route show table main | grep -v 'dev tun0'");
    ASSERT_TRUE(tunnel_routes::add({v4("0.0.0.0/1", Path::tunnel), v4("128.0.0.0/1", Path::tunnel),
                                    v4("10.9.0.0/16", Path::tunnel), v4("10.2.0.0/16", Path::gateway, "10.98.0.1", 7)},
                                   kTunnel)
                    .has_value());
    EXPECT_EQ(route_at("10.9.0.0/16"),
              "10.9.0.0/16 dev tun0 proto 89 scope link \n"
              "unreachable 10.9.0.0/16 proto 89 metric 1 \n"
              "10.9.0.0/16 via 192.0.2.2 dev cv0 proto static metric 20 \n");
    // By a gateway in the tunnel: bound to the device, its dead end behind it.
    EXPECT_EQ(route_at("10.2.0.0/16"),
              "10.2.0.0/16 via 10.98.0.1 dev tun0 proto 89 metric 7 \n"
              "unreachable 10.2.0.0/16 proto 89 metric 8 \n");
    EXPECT_NE(way_to("10.9.0.7").find("dev tun0"), std::string::npos);

    ASSERT_TRUE(sh("ip link del tun0"));
    for (const char* address : {"10.9.0.7", "10.2.0.7", "100.64.0.1", "198.18.0.1"}) {
        EXPECT_EQ(way_to(address), "RTNETLINK answers: No route to host\n") << address;
    }
    tunnel_routes::remove_all();
    EXPECT_EQ(output_of("ip route show table main"), before);
    EXPECT_NE(way_to("10.9.0.7").find("via 192.0.2.2 dev cv0"), std::string::npos);
}

// After a link went down, only the routes past the tunnel are made again,
// by the way out there is now; a route the administrator holds at the key
// is left to its owner; those into the tunnel go only with its device.
TEST_F(TunnelRoutes, OnlyTheRoutesPastTheTunnelAreMadeAgain) {
    const std::vector<Route> routes = {v4("198.51.100.1/32", Path::outside), v4("203.0.113.0/24", Path::outside, {}, 5),
                                       v4("10.1.0.0/16", Path::tunnel)};
    ASSERT_TRUE(tunnel_routes::add(routes, kTunnel).has_value());
    ASSERT_TRUE(sh("ip route del 198.51.100.1/32 && ip route del 203.0.113.0/24 metric 5 && "
                   "ip route add 203.0.113.0/24 via 192.0.2.3 dev cv0 metric 5 && "
                   "ip route del 10.1.0.0/16 dev tun0 && ip route del default && ip route add default via 192.0.2.4"));
    ASSERT_TRUE(tunnel_routes::add_missing_past_tunnel(routes, kTunnel).has_value());
    EXPECT_EQ(route_at("198.51.100.1"), "198.51.100.1 via 192.0.2.4 dev cv0 proto 89 \n");
    EXPECT_EQ(route_at("203.0.113.0/24"), "203.0.113.0/24 via 192.0.2.3 dev cv0 metric 5 \n");
    EXPECT_EQ(route_at("10.1.0.0/16"), "unreachable 10.1.0.0/16 proto 89 metric 1 \n");

    // With no way out, each route that cannot be made is named.
    ASSERT_TRUE(sh("ip route del default && ip route del 198.51.100.1"));
    auto again = tunnel_routes::add_missing_past_tunnel(routes, kTunnel);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Unable to add route 198.51.100.1/32: there is no default route past the tunnel");
    tunnel_routes::remove_all();
}

// IPv6 routes go into the tunnel only when its device carries IPv6: the
// link-local address every device has does not count.
TEST_F(TunnelRoutes, IpV6RoutesGoOnlyIntoADeviceWithAGlobalAddress) {
    const std::vector<Route> routes = {{true, "2000::/4", Path::tunnel, {}, {}}};
    ASSERT_TRUE(sh("ip -6 addr add fe80::98:2/64 dev tun0"));
    ASSERT_TRUE(tunnel_routes::add(routes, kTunnel).has_value());
    EXPECT_EQ(output_of("ip -6 route show table main 2000::/4"), "");
    ASSERT_TRUE(sh("ip -6 addr add 2001:db8:98::2/64 dev tun0 nodad"));
    ASSERT_TRUE(tunnel_routes::add(routes, kTunnel).has_value());
    EXPECT_EQ(output_of("ip -6 route show table main 2000::/4"),
              "2000::/4 dev tun0 proto 89 metric 1024 pref medium\n"
              "unreachable 2000::/4 dev lo proto 89 metric 1025 pref medium\n");
    tunnel_routes::remove_all();
    EXPECT_EQ(output_of("ip -6 route show table main 2000::/4"), "");
}

}  // namespace
