// The OpenVPN tunnel's routes over iproute2, in the main table of the
// caller's network namespace. The mark is a routing protocol of their own:
// the kernel matches it in a flush, so the removal takes nothing else.

#include "platform/tunnel_routes.hpp"

#include "ip_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace platform::tunnel_routes {

namespace {

namespace ip_routes = platform::host::ip_routes;

// One no routing daemon claims, and neither the WireGuard endpoint pins'
// (87) nor the bypass routes' (88).
constexpr int kProtocol = 89;
constexpr const char* kTable = "main";
// What the kernel gives a route made without a metric.
constexpr uint32_t kDefaultMetric4 = 0;
constexpr uint32_t kDefaultMetric6 = 1024;

[[nodiscard]] const char* family_of(const Route& route) { return route.v6 ? "-6" : "-4"; }

[[nodiscard]] std::string address_of(const Route& route) { return route.prefix.substr(0, route.prefix.find('/')); }

[[nodiscard]] std::unexpected<std::string> failed(const Route& route, const std::string& why) {
    return std::unexpected(fmt::format("Unable to add route {}: {}", route.prefix, why));
}

// The default route in force past the tunnel: where "past the tunnel"
// leads. Read afresh each time, so a network that came back is followed.
[[nodiscard]] std::expected<ip_routes::Route, std::string> way_out(const Route& route, const std::string& device) {
    auto there = ip_routes::read(family_of(route), kTable, route.v6 ? "::/0" : "0.0.0.0/0");
    if (!there) return std::unexpected(there.error());
    const auto* chosen = ip_routes::in_force(*there);
    if (!chosen || chosen->type != ip_routes::kUnicast || chosen->device.empty() || chosen->device == device) {
        return std::unexpected(std::string("there is no default route past the tunnel"));
    }
    return *chosen;
}

// On a link of this machine: the kernel reaches it with no gateway, and not
// through the tunnel.
[[nodiscard]] bool on_link(const Route& route, const std::string& device) {
    auto path = ip_routes::route_to(family_of(route), address_of(route));
    return path && path->gateway.empty() && path->device != device;
}

// Behind each route into the tunnel, one metric after it and so ahead of
// every other route of the prefix, stands a dead end: should the device go
// (OpenVPN opens a new one when a restart changes the tunnel, or ends), the
// traffic meant for the tunnel stops there rather than taking the next
// route out, until the supervision sees the loss.
[[nodiscard]] std::expected<void, std::string> add_dead_end(const Route& route, const ip_routes::Route& held) {
    const uint32_t metric = held.metric + 1;
    auto made = ip_routes::ip({family_of(route), "route", "add", "unreachable", route.prefix, "metric",
                               std::to_string(metric), "proto", std::to_string(kProtocol), "table", kTable});
    if (made.exit_code == 0) return {};
    if (!ip_routes::already_exists(made)) return failed(route, ip_routes::error_text(made));
    // The key is held: by our own dead end, or by another's route that would
    // take the traffic when the device goes.
    auto there = ip_routes::read(family_of(route), kTable, route.prefix);
    if (!there) return failed(route, there.error());
    for (const auto& other : *there) {
        if (other.metric != metric || !other.tos.empty()) continue;
        if (other.type == ip_routes::kUnreachable && other.protocol == kProtocol) return {};
        return failed(route, fmt::format("the route {} is in the way", other.text()));
    }
    return failed(route, ip_routes::error_text(made));
}

// Whether the device carries IPv6: OpenVPN gives it an address only when the
// server pushes one. The link-local address every device has carries nothing
// of the tunnel's.
[[nodiscard]] bool has_ipv6(const std::string& device) {
    auto shown = ip_routes::ip({"-j", "-6", "address", "show", "dev", device, "scope", "global"});
    auto rows = nlohmann::json::parse(shown.out, nullptr, false);
    if (shown.exit_code != 0 || !rows.is_array()) return false;
    for (const auto& row : rows) {
        auto info = row.find("addr_info");
        if (info != row.end() && info->is_array() && !info->empty()) return true;
    }
    return false;
}

[[nodiscard]] bool is_outside(const Route& route) {
    return route.path == Path::outside || route.path == Path::outside_unless_on_link;
}

[[nodiscard]] std::expected<void, std::string> add_one(const Route& route, const std::string& device) {
    const bool outside = is_outside(route);
    // As OpenVPN does: IPv6 routes into a tunnel without IPv6 are left out
    // (the IPv6 guard keeps IPv6 from leaving beside it).
    if (!outside && route.v6 && !has_ipv6(device)) return {};
    std::vector<std::string> args{family_of(route), "route", "add", route.prefix};
    switch (route.path) {
        case Path::tunnel:
            if (!route.gateway.empty()) args.insert(args.end(), {"via", route.gateway});
            args.insert(args.end(), {"dev", device});
            break;
        case Path::outside_unless_on_link:
            if (on_link(route, device)) return {};
            [[fallthrough]];
        case Path::outside: {
            auto out = way_out(route, device);
            if (!out) return failed(route, out.error());
            if (!out->gateway.empty()) args.insert(args.end(), {"via", out->gateway});
            args.insert(args.end(), {"dev", out->device});
            break;
        }
        case Path::gateway: {
            // A gateway beside the tunnel would be a host of the tunnel's
            // choosing on this machine's own network, reached in the clear.
            auto next = ip_routes::route_to(family_of(route), route.gateway);
            if (!next || next->device != device) {
                return failed(route, fmt::format("its gateway {} is not inside the tunnel", route.gateway));
            }
            // Bound to the device, so the kernel's next hop is the one checked.
            args.insert(args.end(), {"via", route.gateway, "dev", device});
            break;
        }
    }
    if (route.metric) args.insert(args.end(), {"metric", std::to_string(*route.metric)});
    args.insert(args.end(), {"proto", std::to_string(kProtocol), "table", kTable});
    auto made = ip_routes::ip(std::move(args));
    if (made.exit_code != 0 && !ip_routes::already_exists(made)) return failed(route, ip_routes::error_text(made));
    if (outside) return {};
    auto held = ip_routes::in_force_on(family_of(route), route.prefix, device);
    if (!held) return failed(route, held.error());
    return add_dead_end(route, *held);
}

// Whether a route of the table holds the route's key: its destination as ip
// shows it, no type of service, and its metric.
[[nodiscard]] bool key_held(const std::vector<ip_routes::Route>& table, const Route& route) {
    std::string destination = route.prefix;
    if (destination == "0.0.0.0/0" || destination == "::/0") {
        destination = "default";
    } else if (const auto host = route.v6 ? "/128" : "/32"; destination.ends_with(host)) {
        destination.resize(destination.size() - std::string_view(host).size());
    }
    const uint32_t metric = route.metric.value_or(route.v6 ? kDefaultMetric6 : kDefaultMetric4);
    return std::ranges::any_of(table, [&](const ip_routes::Route& r) {
        return r.destination == destination && r.tos.empty() && r.metric == metric;
    });
}

}  // namespace

std::expected<void, std::string> add(const std::vector<Route>& routes, const std::string& device) {
    for (const auto& route : routes) {
        if (auto added = add_one(route, device); !added) return added;
    }
    return {};
}

std::expected<void, std::string> add_missing_past_tunnel(const std::vector<Route>& routes, const std::string& device) {
    std::string trouble;
    auto note = [&](const std::string& why) { trouble += (trouble.empty() ? "" : "; ") + why; };
    for (const bool v6 : {false, true}) {
        std::vector<const Route*> wanted;
        for (const auto& route : routes) {
            if (route.v6 == v6 && is_outside(route)) wanted.push_back(&route);
        }
        if (wanted.empty()) continue;
        auto table = ip_routes::read(v6 ? "-6" : "-4", kTable);
        if (!table) {
            note(table.error());
            continue;
        }
        for (const auto* route : wanted) {
            if (key_held(*table, *route)) continue;
            if (auto again = add_one(*route, device); !again) note(again.error());
        }
    }
    if (!trouble.empty()) return std::unexpected(trouble);
    return {};
}

void remove_all() {
    for (const char* family : {"-4", "-6"}) {
        (void)ip_routes::ip({family, "route", "flush", "table", kTable, "proto", std::to_string(kProtocol)});
    }
}

}  // namespace platform::tunnel_routes
