// The routes of an OpenVPN tunnel, from its configuration and what the
// server pushed, and the push as OpenVPN's management log shows it.

#include "engines/openvpn_routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace platform::tunnel_routes {
// For the failure messages.
void PrintTo(const Route& r, std::ostream* os) {
    const char* paths[] = {"tunnel", "outside", "outside_unless_on_link", "gateway"};
    *os << r.prefix << " " << paths[static_cast<int>(r.path)];
    if (!r.gateway.empty()) *os << " via " << r.gateway;
    if (r.metric) *os << " metric " << *r.metric;
}
}  // namespace platform::tunnel_routes

namespace {

using platform::tunnel_routes::Path;
using platform::tunnel_routes::Route;
namespace openvpn_routes = engines::openvpn_routes;

constexpr const char* kServer = "198.51.100.1";

Route v4(std::string prefix, Path path, std::string gateway = {}, std::optional<uint32_t> metric = {}) {
    return {false, std::move(prefix), path, std::move(gateway), metric};
}
Route v6(std::string prefix, Path path, std::string gateway = {}, std::optional<uint32_t> metric = {}) {
    return {true, std::move(prefix), path, std::move(gateway), metric};
}

const std::vector<Route> kHalves = {v4("0.0.0.0/1", Path::tunnel), v4("128.0.0.0/1", Path::tunnel)};

struct PlanCase {
    const char* name;
    std::string config;
    std::vector<std::string> pushed;
    std::vector<Route> routes;
    std::string remote = kServer;
};

std::vector<Route> pin_then(Path pin, std::vector<Route> rest) {
    rest.insert(rest.begin(), v4(std::string(kServer) + "/32", pin));
    return rest;
}

TEST(OpenVpnRoutes, WhatTheConfigurationAndThePushAskFor) {
    const std::vector<PlanCase> cases = {
        {"nothing", "client\ndev tun\n", {}, {}},
        // Without def1 OpenVPN would replace the default route; here it is
        // taken in two halves all the same, from either source.
        {"a redirect without def1", "redirect-gateway\n", {}, pin_then(Path::outside, kHalves)},
        {"a pushed redirect without def1", "client\n", {"redirect-gateway"}, pin_then(Path::outside, kHalves)},
        {"a redirect in both", "redirect-gateway def1\n", {"redirect-gateway def1 bypass-dhcp"},
         pin_then(Path::outside, kHalves)},
        {"local: no route to the server", "redirect-gateway def1 local\n", {}, kHalves},
        {"autolocal", "", {"redirect-gateway autolocal def1"}, pin_then(Path::outside_unless_on_link, kHalves)},
        {"redirect-private: only the server's route", "redirect-private\n", {}, pin_then(Path::outside, {})},
        {"IPv6 alone",
         "",
         {"redirect-gateway ipv6 !ipv4"},
         {v6("::/3", Path::tunnel), v6("2000::/4", Path::tunnel), v6("3000::/4", Path::tunnel),
          v6("fc00::/7", Path::tunnel)}},
        {"an IPv6 server is reached past the tunnel when IPv6 is redirected",
         "",
         {"redirect-gateway ipv6 !ipv4"},
         {v6("2001:db8::1/128", Path::outside), v6("::/3", Path::tunnel), v6("2000::/4", Path::tunnel),
          v6("3000::/4", Path::tunnel), v6("fc00::/7", Path::tunnel)},
         "2001:db8::1"},
        // OpenVPN on this platform keeps no resolver outside the tunnel,
        // whatever the flags: the tunnel's own stay in it.
        {"bypass-dns",
         "dhcp-option DNS 10.98.0.53\n",
         {"redirect-gateway def1 bypass-dns", "dhcp-option DNS 192.0.2.53"},
         pin_then(Path::outside, kHalves)},
        // Each line's flags in turn: "!ipv4" takes back only what stood
        // before it.
        {"a pushed redirect after the configuration's !ipv4",
         "redirect-gateway ipv6 !ipv4\n",
         {"redirect-gateway def1"},
         [] {
             auto r = pin_then(Path::outside, kHalves);
             for (const char* half : {"::/3", "2000::/4", "3000::/4", "fc00::/7"}) r.push_back(v6(half, Path::tunnel));
             return r;
         }()},
        // Words as OpenVPN reads them: quotes and escapes taken out, a
        // comment ending the line.
        {"quoted words", "", {"\"redirect-gateway\" def1", "route \"10.1.0.0\" '255.255.0.0' # note"},
         [] {
             auto r = pin_then(Path::outside, kHalves);
             r.push_back(v4("10.1.0.0/16", Path::tunnel));
             return r;
         }()},
        // On a TUN device OpenVPN sets no IPv6 gateway, and one it cannot read
        // as an address it leaves out: every IPv6 route goes into the tunnel.
        {"IPv6 gateways", "route-ipv6 2001:db8:1::/48 net_gateway\nroute-ipv6 2001:db8:2::/48 remote_host 9\n", {},
         {v6("2001:db8:1::/48", Path::tunnel), v6("2001:db8:2::/48", Path::tunnel, {}, 9)}},
        {"names from the server where the configuration allows them",
         "allow-pull-fqdn\n",
         {"route 10.1.0.0 255.255.0.0 default"},
         {v4("10.1.0.0/16", Path::tunnel)}},
        // What OpenVPN drops from a push, it routes nothing for: a line it
        // cannot read, words of a form it refuses from a server.
        {"dropped from the push",
         "",
         {"route 10.1.0.0 255.255.0.0 \"", "route 10.2.0.0 255.255.0.0 \\x", "route-ipv6 2001:db8:100::/48 net_gateway",
          "route-ipv6 2001:db8::/32 remote_host", "route vpn.example.com", "route 10.3.0.0 255.255.0.0 default",
          "route 10.4.0.0 default", "route 10.5.0.0 255.255.0.0 vpn_gateway 5 more", "route-metric 5 6",
          "--route 10.6.0.0 255.255.0.0", "echo", "auth-token", "setenv x echo"},
         {}},
        // Routes past the tunnel go first, whatever their order.
        {"route lines",
         "route-metric 7\nroute 10.1.0.0 255.255.0.0\nroute 10.9.0.0 255.255.0.0 net_gateway 20 # admin's\n"
         "route remote_host 255.255.255.255 net_gateway\nroute-ipv6 2001:db8::/32\n",
         {"route 10.2.0.0 255.255.0.0 10.98.0.1 5", "route 10.3.0.0 255.255.0.0 remote_host"},
         {v4("10.9.0.0/16", Path::outside, {}, 20), v4("198.51.100.1/32", Path::outside, {}, 7),
          v4("10.1.0.0/16", Path::tunnel, {}, 7), v6("2001:db8::/32", Path::tunnel, {}, 7),
          v4("10.2.0.0/16", Path::gateway, "10.98.0.1", 5), v4("10.3.0.0/16", Path::gateway, kServer, 7)}},
        {"a pushed metric holds over the configuration's",
         "route-metric 7\nroute 10.1.0.0 255.255.0.0\n",
         {"route-metric 9"},
         {v4("10.1.0.0/16", Path::tunnel, {}, 9)}},
        {"a TAP tunnel's routes take its gateway",
         "dev tap\nredirect-gateway def1 local\n",
         {"route-gateway 10.98.0.1", "route 10.1.0.0 255.255.0.0"},
         {v4("0.0.0.0/1", Path::tunnel, "10.98.0.1"), v4("128.0.0.0/1", Path::tunnel, "10.98.0.1"),
          v4("10.1.0.0/16", Path::tunnel, "10.98.0.1")}},
        {"blocks and comments are no directives",
         "<ca>\nroute 10.1.0.0 255.255.0.0\n</ca>\n# redirect-gateway\n;route 10.2.0.0\n",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto routes = openvpn_routes::plan(c.config, c.pushed, c.remote);
        ASSERT_TRUE(routes.has_value()) << routes.error();
        EXPECT_EQ(*routes, c.routes);
    }
}

TEST(OpenVpnRoutes, WhatCannotBeRoutedIsRefusedNamingIt) {
    const std::vector<PlanCase> cases = {
        {"OpenVPN: the server pushed 'route vpn.example.com', which names a host or a gateway as its network, not an "
         "address",
         "allow-pull-fqdn\n",
         {"route vpn.example.com"},
         {}},
        // The log shows a pushed option only up to a redacting word: what
        // followed it, OpenVPN read and the service cannot.
        {"OpenVPN: the server pushed 'route 10.1.0.0 255.255.0.0 echo', which OpenVPN's log shows only in part",
         "",
         {"route 10.1.0.0 255.255.0.0 echo"},
         {}},
        {"OpenVPN: the server pushed 'redirect-gateway def1 SESS_ID', which OpenVPN's log shows only in part",
         "",
         {"redirect-gateway def1 SESS_ID"},
         {}},
        {"OpenVPN: the server pushed '\"route 10.1.0.0 255.255.0.0 echo', which OpenVPN's log shows only in part",
         "",
         {"\"route 10.1.0.0 255.255.0.0 echo"},
         {}},
        {"OpenVPN: the tunnel asks for more than 512 routes",
         "",
         [] {
             std::vector<std::string> pushed;
             for (int i = 0; i < 513; ++i) pushed.push_back(fmt::format("route 10.{}.{}.0 255.255.255.0", i / 256, i % 256));
             return pushed;
         }(),
         {}},
        {"OpenVPN: the server pushed 'redirect-gateway def1 block-local', which asks for block-local, which is not "
         "supported",
         "",
         {"redirect-gateway def1 block-local"},
         {}},
        {"OpenVPN: the server pushed 'route 10.1.0.0 255.255.0.0', which goes into a TAP tunnel that has no "
         "route-gateway",
         "dev-type tap\n",
         {"route 10.1.0.0 255.255.0.0"},
         {}},
        {"OpenVPN: the server pushed 'route-metric 2147483647', which has a metric of 2147483647 or more",
         "",
         {"route-metric 2147483647"},
         {}},
        // "dev-type" decides the device, wherever it stands.
        {"OpenVPN: the server pushed 'route 10.1.0.0 255.255.0.0', which goes into a TAP tunnel that has no "
         "route-gateway",
         "dev-type tap\ndev tun\n",
         {"route 10.1.0.0 255.255.0.0"},
         {}},
        {"OpenVPN: the server's address is unknown", "redirect-gateway def1\n", {}, {}, ""},
        {"OpenVPN: a redirect into a TAP tunnel needs its route-gateway", "dev tap\n", {"redirect-gateway def1"}, {}},
    };
    for (const auto& c : cases) {
        auto routes = openvpn_routes::plan(c.config, c.pushed, c.remote);
        ASSERT_FALSE(routes.has_value()) << c.name;
        EXPECT_EQ(routes.error(), c.name);
    }
}

// Lines as `log all` answers them: time, flags, message.
std::string log_of(const std::vector<std::string>& messages) {
    std::string log = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
    for (const auto& m : messages) log += (m.starts_with(">") ? m : "1797553757,," + m) + "\r\n";
    return log + "END\r\n";
}

std::string push(const std::string& options) { return "PUSH: Received control message: 'PUSH_REPLY," + options + "'"; }

TEST(OpenVpnPush, TheOptionsInForceAtTheLastStart) {
    const std::string up = "Initialization Sequence Completed";
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::optional<std::vector<std::string>> options;
    };
    const std::vector<Case> cases = {
        {"no push", {"TUN/TAP device tun0 opened", up}, std::nullopt},
        {"a push not yet in force", {push("route 10.1.0.0 255.255.0.0")}, std::nullopt},
        {"one push",
         {push("redirect-gateway def1,route-gateway 10.98.0.1,ifconfig 10.98.0.2 255.255.255.0"), up},
         std::vector<std::string>{"redirect-gateway def1", "route-gateway 10.98.0.1", "ifconfig 10.98.0.2 255.255.255.0"}},
        {"continued",
         {push("route 10.1.0.0 255.255.0.0,push-continuation 2"), push("route 10.2.0.0 255.255.0.0,push-continuation 1"),
          up},
         std::vector<std::string>{"route 10.1.0.0 255.255.0.0", "route 10.2.0.0 255.255.0.0"}},
        // What OpenVPN set aside, as it says so: a pull filter's removal
        // (that one option), and a route option under route-nopull (all of it).
        {"set aside",
         {push("route 10.9.0.0 255.255.0.0 net_gateway,route 10.9.0.0 255.255.0.0,redirect-gateway def1,"
               "redirect-gateway ipv6,ping 1"),
          "Options error: option 'redirect-gateway' cannot be used in this context ([PUSH-OPTIONS])",
          "Pushed option removed by filter: 'route 10.9.0.0 255.255.0.0 net_gateway'", up},
         std::vector<std::string>{"route 10.9.0.0 255.255.0.0", "ping 1"}},
        // After a restart inside, the new push is what holds.
        {"restarted",
         {push("redirect-gateway def1"), up, "SIGUSR1[soft,ping-restart] received, process restarting",
          push("route 10.1.0.0 255.255.0.0"), up},
         std::vector<std::string>{"route 10.1.0.0 255.255.0.0"}},
        // OpenVPN names a filtered option without its leading blanks only.
        {"filtered with blanks after",
         {push(" route 10.50.0.0 255.255.0.0 \t,ping 1"), "Pushed option removed by filter: 'route 10.50.0.0 255.255.0.0 \t'",
          up},
         std::vector<std::string>{"ping 1"}},
        // The filter's line names the option whole, the push's line redacted.
        {"filtered, redacted in the push",
         {push("dhcp-option DNS 203.0.113.20 echo,ping 1"),
          "Pushed option removed by filter: 'dhcp-option DNS 203.0.113.20 echo x'", up},
         std::vector<std::string>{"ping 1"}},
        // Not from a push: named as OpenVPN read the option's words.
        {"a quoted name set aside",
         {push("\"route\" 10.1.0.0 255.255.0.0,ping 1"),
          "Options error: option 'route' cannot be used in this context ([PUSH-OPTIONS])", up},
         std::vector<std::string>{"ping 1"}},
        {"a push line cut short", {"1797553757,,PUSH: Received control message: 'PUSH_REPLY,route 10.1.0.0", up},
         std::nullopt},
        // Longer than OpenVPN reads an option: not what it took.
        {"an option too long", {push("route 10.1.0.0 255.255.0.0 " + std::string(240, ' ') + "x"), up}, std::nullopt},
        // A notification amid the reply is the server's text, not the log's.
        {"a notification",
         {">INFOMSG:1,,PUSH: Received control message: 'PUSH_REPLY,route 10.7.0.0 255.255.0.0,push-continuation 2'",
          push("ping 1"), up},
         std::vector<std::string>{"ping 1"}},
        // The server's own text cannot end the line early or pass for
        // OpenVPN's words.
        {"quotes in an option",
         {push("echo it's 'Initialization Sequence Completed',route 10.1.0.0 255.255.0.0"), up},
         std::vector<std::string>{"echo it's 'Initialization Sequence Completed'", "route 10.1.0.0 255.255.0.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openvpn_routes::pushed_options(log_of(c.messages)), c.options);
    }
}

TEST(OpenVpnWords, AsOpenVpnReadsALine) {
    using Words = std::optional<std::vector<std::string>>;
    const std::vector<std::pair<std::string, Words>> cases = {
        {"route  10.1.0.0\t255.255.0.0", Words{{"route", "10.1.0.0", "255.255.0.0"}}},
        {R"(a "b c" 'd e' f\ g \\ \")", Words{{"a", "b c", "d e", "f g", "\\", "\""}}},
        {R"(a"b 'c\d')", Words{{"a\"b", "c\\d"}}},
        {"a #b", Words{{"a"}}},
        {"; all of it", Words{std::vector<std::string>{}}},
        {"a \"#b\"", Words{{"a", "#b"}}},
        {"a \"open", std::nullopt},
        {"a 'open", std::nullopt},
        {R"(a \q)", std::nullopt},
        {"a " + std::string(256, 'x'), std::nullopt},
        {"0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", Words{{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                                                          "12", "13", "14", "15"}}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(openvpn_routes::words(line), expected) << line;
}

}  // namespace
