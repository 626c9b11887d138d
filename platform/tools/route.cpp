// route: the Windows command lines the service uses, over iproute2.
//   route add DEST mask MASK GATEWAY      (refused when DEST/MASK has a route
//                                          other than this same one of ours)
//   route change DEST mask MASK GATEWAY   (ours at DEST/MASK, in one step)
//   route delete DEST [mask MASK [GATEWAY]]   (only a route of ours)
//   route print [DEST]                    (the Windows table layout)
// Works on the main routing table of the caller's network namespace. Every
// route it adds carries a routing protocol of its own, and it changes or
// deletes only a route that carries it: an administrator's route at the
// same destination is never taken for ours.

#include "common/net.hpp"
#include "common/text.hpp"
#include "ip_routes.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ip_routes = platform::host::ip_routes;
using ip_routes::Route;

constexpr const char* kObjectExists = "The route addition failed: The object already exists.";
constexpr const char* kChangeNotFound = "The route change failed: Element not found.";
constexpr const char* kDeleteNotFound = "The route deletion failed: Element not found.";
// The routing protocol our routes carry: one no routing daemon claims, and
// not the WireGuard endpoint pins' (87).
constexpr int kBypassProtocol = 88;
constexpr const char* kTable = "main";
constexpr const char* kRule = "===========================================================================";

[[nodiscard]] std::optional<int> prefix_of(const corvane_common::net::Ipv4& mask) {
    uint32_t m = uint32_t(mask[0]) << 24 | uint32_t(mask[1]) << 16 | uint32_t(mask[2]) << 8 | mask[3];
    if ((~m & (~m + 1)) != 0) return std::nullopt;  // not contiguous
    return __builtin_popcount(m);
}

[[nodiscard]] std::string mask_text(int prefix) {
    uint32_t m = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return corvane_common::net::ipv4_text({uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
}

[[nodiscard]] int usage() {
    std::fputs(
        "Usage: route add DEST mask MASK GATEWAY\n"
        "       route change DEST mask MASK GATEWAY\n"
        "       route delete DEST [mask MASK [GATEWAY]]\n"
        "       route print [DEST]\n",
        stdout);
    return 1;
}

// A destination with its mask as ip writes it, and the gateway when given.
struct Target {
    std::string destination;  // DEST/PREFIX
    std::optional<std::string> gateway;
};

// `DEST mask MASK GATEWAY` from a[1]; the mask and gateway optional only
// where `optional_tail` allows. None, after the usage or a line saying why,
// when bad.
[[nodiscard]] std::optional<Target> target_of(const std::vector<std::string>& a, bool optional_tail) {
    const bool shape = a.size() == 5 || (optional_tail && (a.size() == 2 || a.size() == 4));
    if (!shape || (a.size() > 2 && corvane_common::text::ascii_lower(a[2]) != "mask")) {
        (void)usage();
        return std::nullopt;
    }
    if (!corvane_common::net::parse_ipv4_text(a[1])) {
        std::printf("route: bad destination address %s\n", a[1].c_str());
        return std::nullopt;
    }
    int prefix = 32;
    if (a.size() > 2) {
        auto mask = corvane_common::net::parse_ipv4_text(a[3]);
        auto p = mask ? prefix_of(*mask) : std::nullopt;
        if (!p) {
            std::printf("route: bad mask %s\n", a[3].c_str());
            return std::nullopt;
        }
        prefix = *p;
    }
    Target t{a[1] + "/" + std::to_string(prefix), std::nullopt};
    if (a.size() == 5) {
        if (!corvane_common::net::parse_ipv4_text(a[4])) {
            std::printf("route: bad gateway address %s\n", a[4].c_str());
            return std::nullopt;
        }
        t.gateway = a[4];
    }
    return t;
}

[[nodiscard]] bool is_ours(const Route& route) { return route.protocol == kBypassProtocol; }

// A plain unicast route of ours through `gateway`.
[[nodiscard]] bool is_ours_via(const Route& route, const std::string& gateway) {
    return is_ours(route) && route.type == ip_routes::kUnicast && route.gateway == gateway;
}

[[nodiscard]] int add(const std::vector<std::string>& a) {
    auto t = target_of(a, false);
    if (!t) return 1;
    auto existing = ip_routes::read("-4", kTable, t->destination);
    if (!existing) {
        std::printf("The route addition failed: %s\n", existing.error().c_str());
        return 1;
    }
    // This same route of ours is there already: nothing to do. Any other
    // route for the destination and mask, whatever its gateway or metric, is
    // not taken over, as on Windows: whoever made it would delete it as theirs.
    for (const auto& row : *existing) {
        if (is_ours_via(row, *t->gateway)) {
            std::puts(" OK!");
            return 0;
        }
    }
    if (!existing->empty()) {
        std::puts(kObjectExists);
        return 1;
    }
    auto r = ip_routes::ip({"-4", "route", "add", t->destination, "via", *t->gateway, "proto",
                            std::to_string(kBypassProtocol), "table", kTable});
    if (r.exit_code != 0) {
        // One added meanwhile is refused the same way.
        if (r.err.find("File exists") != std::string::npos) {
            std::puts(kObjectExists);
        } else {
            std::printf("The route addition failed: %s\n", ip_routes::error_text(r).c_str());
        }
        return 1;
    }
    std::puts(" OK!");
    return 0;
}

// Our route at the destination and mask goes through the new gateway: one
// replace at its own key (table, destination, tos, metric), so the
// destination is never without it. The kernel replaces the first route at
// that key, so a route of someone else's sharing it refuses the change.
[[nodiscard]] int change(const std::vector<std::string>& a) {
    auto t = target_of(a, false);
    if (!t) return 1;
    auto existing = ip_routes::read("-4", kTable, t->destination);
    if (!existing) {
        std::printf("The route change failed: %s\n", existing.error().c_str());
        return 1;
    }
    const Route* ours = nullptr;
    for (const auto& row : *existing) {
        if (is_ours(row) && row.tos.empty()) {
            ours = &row;
            break;
        }
    }
    if (!ours) {
        std::puts(kChangeNotFound);
        return 1;
    }
    const uint32_t metric = ours->metric;
    for (const auto& row : *existing) {
        if (!is_ours(row) && row.tos.empty() && row.metric == metric) {
            std::puts("The route change failed: Another route has the same destination and metric.");
            return 1;
        }
    }
    auto r = ip_routes::ip({"-4", "route", "replace", t->destination, "via", *t->gateway, "proto",
                            std::to_string(kBypassProtocol), "metric", std::to_string(metric), "table", kTable});
    if (r.exit_code != 0) {
        std::printf("The route change failed: %s\n", ip_routes::error_text(r).c_str());
        return 1;
    }
    std::puts(" OK!");
    return 0;
}

// The kernel matches the protocol and the gateway in a delete, so only a
// route of ours goes, through the gateway when one is named.
[[nodiscard]] int remove(const std::vector<std::string>& a) {
    auto t = target_of(a, true);
    if (!t) return 1;
    std::vector<std::string> args{"-4",    "route", "del", t->destination, "proto", std::to_string(kBypassProtocol),
                                  "table", kTable};
    if (t->gateway) args.insert(args.end(), {"via", *t->gateway});
    auto r = ip_routes::ip(std::move(args));
    if (r.exit_code != 0) {
        std::puts(kDeleteNotFound);
        return 1;
    }
    std::puts(" OK!");
    return 0;
}

[[nodiscard]] nlohmann::json ip_json(std::vector<std::string> args) {
    auto r = ip_routes::ip(std::move(args));
    if (r.exit_code != 0) return nlohmann::json::array();
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
}

[[nodiscard]] std::string str(const nlohmann::json& j, const char* key, std::string fallback = {}) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

[[nodiscard]] int print(const std::vector<std::string>& a) {
    if (a.size() > 2) return usage();
    std::optional<std::string> filter;
    if (a.size() == 2) filter = a[1];

    auto links = ip_json({"-j", "link", "show"});
    auto addrs = ip_json({"-j", "-4", "addr", "show"});
    auto routes = ip_routes::read("-4", kTable).value_or(std::vector<Route>{});

    std::puts(kRule);
    std::puts("Interface List");
    for (const auto& l : links) {
        std::string mac = str(l, "address");
        for (auto& c : mac)
            if (c == ':') c = ' ';
        if (str(l, "link_type") == "loopback" || mac.empty() || mac == "00 00 00 00 00 00") mac.clear();
        std::string dots = mac.empty() ? "..........................." : mac + " ......";
        std::printf("%3d...%s%s\n", l.value("ifindex", 0), dots.c_str(), str(l, "ifname").c_str());
    }
    std::puts(kRule);
    std::puts("");
    std::puts("IPv4 Route Table");
    std::puts(kRule);
    std::puts("Active Routes:");
    std::puts("Network Destination        Netmask          Gateway       Interface  Metric");
    int shown = 0;
    for (const auto& r : routes) {
        const std::string& dst = r.destination;
        std::string dest, mask;
        if (dst == "default") {
            dest = "0.0.0.0";
            mask = "0.0.0.0";
        } else if (auto slash = dst.find('/'); slash != std::string::npos) {
            dest = dst.substr(0, slash);
            mask = mask_text(std::stoi(dst.substr(slash + 1)));
        } else {
            dest = dst;
            mask = "255.255.255.255";
        }
        if (filter && *filter != dest) continue;
        const std::string gateway = r.gateway.empty() ? "On-link" : r.gateway;
        const std::string& dev = r.device;
        std::string iface = r.source;
        for (const auto& ad : addrs) {
            if (!iface.empty()) break;
            if (str(ad, "ifname") != dev) continue;
            for (const auto& info : ad.value("addr_info", nlohmann::json::array())) {
                iface = str(info, "local");
                if (!iface.empty()) break;
            }
        }
        if (iface.empty()) iface = "0.0.0.0";
        std::printf("%17s%17s%17s%16s%7u\n", dest.c_str(), mask.c_str(), gateway.c_str(), iface.c_str(), r.metric);
        ++shown;
    }
    if (shown == 0) std::puts("  None");
    std::puts(kRule);
    std::puts("Persistent Routes:");
    std::puts("  None");
    return 0;
}

}  // namespace

[[nodiscard]] int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    a[0] = corvane_common::text::ascii_lower(a[0]);
    if (a[0] == "add") return add(a);
    if (a[0] == "change") return change(a);
    if (a[0] == "delete") return remove(a);
    if (a[0] == "print") return print(a);
    return usage();
}
