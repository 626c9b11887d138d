// What the server pushed, as OpenVPN's management log shows it, and the
// routes the service makes of it. The log is the server's to fill: the
// options read are the server's own words, and every route made of them is
// a prefix of an address family's own form with an address for a gateway,
// so nothing of it can reach `ip` as an option. A refusal is a UTF-8 text.

#include "common/net.hpp"
#include "engines/openvpn_routes.hpp"
#include "support/checks.hpp"

#include <charconv>
#include <string>

namespace openvpn_routes = corvane_service::engines::openvpn_routes;
namespace net = corvane_common::net;

namespace {

bool is_address(std::string_view text, bool v6) {
    return v6 ? net::parse_ipv6_text(text).has_value() : net::is_ipv4_text(text);
}

void check_route(const platform::tunnel_routes::Route& route) {
    const std::string shown = route.prefix;
    const auto slash = route.prefix.find('/');
    fuzz::require(slash != std::string::npos, "a route without a prefix length", shown);
    fuzz::require(is_address(std::string_view(route.prefix).substr(0, slash), route.v6),
                  "a route's network is no address of its family", shown);
    int bits = -1;
    const auto length = std::string_view(route.prefix).substr(slash + 1);
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
    fuzz::require(ec == std::errc{} && end == length.data() + length.size() && bits >= 0 && bits <= (route.v6 ? 128 : 32),
                  "a route's prefix length is out of range", shown);
    if (!route.gateway.empty()) {
        fuzz::require(is_address(route.gateway, route.v6), "a route's gateway is no address of its family", shown);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto log = fuzz::as_text(data, size);
    auto pushed = openvpn_routes::pushed_options(log);
    if (!pushed) return 0;
    for (const auto& option : *pushed) {
        fuzz::require(log.find(option) != std::string_view::npos, "an option the log does not hold", option);
    }
    for (const char* config : {"client\n", "client\ndev tap\n"}) {
        auto routes = openvpn_routes::plan(config, *pushed, "198.51.100.1");
        if (!routes) {
            fuzz::require_utf8(routes.error(), "refusal text is not valid UTF-8");
            fuzz::require(routes.error().starts_with("OpenVPN"), "refusal without its prefix", routes.error());
            continue;
        }
        for (const auto& route : *routes) check_route(route);
    }
    return 0;
}
