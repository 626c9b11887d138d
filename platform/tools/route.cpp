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
#include "platform/process.hpp"
#include "posix_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace proc = platform::process;

constexpr const char* kIpCandidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
constexpr const char* kObjectExists = "The route addition failed: The object already exists.";
constexpr const char* kChangeNotFound = "The route change failed: Element not found.";
constexpr const char* kDeleteNotFound = "The route deletion failed: Element not found.";
// The routing protocol our routes carry: one no routing daemon claims, and
// not the WireGuard endpoint pins' (87).
constexpr const char* kBypassProtocol = "88";
constexpr const char* kTable = "main";
constexpr const char* kRule = "===========================================================================";

struct Ran {
    uint32_t exit_code = 1;
    std::string out;
    std::string err;
};

[[nodiscard]] std::optional<std::string> ip_program() {
    for (const char* p : kIpCandidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return std::string(p);
    }
    return std::nullopt;
}

// Runs ip with the arguments; both streams read to the end.
[[nodiscard]] Ran run_ip(std::vector<std::string> args) {
    Ran r;
    auto ip = ip_program();
    if (!ip) {
        r.err = "ip (iproute2) is not installed";
        return r;
    }
    proc::SpawnOptions o;
    o.program = *ip;
    o.args = std::move(args);
    o.stdout_stream = proc::Stdio::pipe();
    o.stderr_stream = proc::Stdio::pipe();
    auto child = proc::spawn(o);
    if (!child) {
        r.err = child.error().text;
        return r;
    }
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (platform::host::retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = platform::host::retry_on_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
            if (n > 0)
                sinks[i]->append(buf, static_cast<size_t>(n));
            else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    auto code = child->wait();
    r.exit_code = code ? *code : 1;
    return r;
}

[[nodiscard]] std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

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

// The routes of the main table at exactly this destination and mask; none
// when the table cannot be read.
[[nodiscard]] std::optional<nlohmann::json> routes_at(const std::string& destination, std::string& error) {
    // Numbers, not names: a name given to our protocol in rt_protos would
    // hide the mark.
    auto shown = run_ip({"-N", "-j", "-4", "route", "show", "table", kTable, "exact", destination});
    if (shown.exit_code != 0) {
        error = trimmed(shown.err);
        return std::nullopt;
    }
    auto rows = nlohmann::json::parse(shown.out, nullptr, false);
    if (!rows.is_array()) {
        error = "unreadable routing table";
        return std::nullopt;
    }
    return rows;
}

[[nodiscard]] bool is_ours(const nlohmann::json& row) {
    auto protocol = row.find("protocol");
    return protocol != row.end() && protocol->is_string() && *protocol == kBypassProtocol;
}

// A plain unicast route of ours through `gateway`.
[[nodiscard]] bool is_ours_via(const nlohmann::json& row, const std::string& gateway) {
    auto type = row.find("type");
    auto via = row.find("gateway");
    return is_ours(row) && (type == row.end() || *type == "unicast") && via != row.end() && via->is_string() &&
           *via == gateway;
}

[[nodiscard]] int metric_of(const nlohmann::json& row) {
    auto metric = row.find("metric");
    return metric != row.end() && metric->is_number_integer() ? metric->get<int>() : 0;
}

[[nodiscard]] int tos_of(const nlohmann::json& row) {
    auto tos = row.find("tos");
    return tos != row.end() && tos->is_string() && *tos != "default" ? 1 : 0;
}

[[nodiscard]] int add(const std::vector<std::string>& a) {
    auto t = target_of(a, false);
    if (!t) return 1;
    std::string error;
    auto existing = routes_at(t->destination, error);
    if (!existing) {
        std::printf("The route addition failed: %s\n", error.c_str());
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
    auto r =
        run_ip({"-4", "route", "add", t->destination, "via", *t->gateway, "proto", kBypassProtocol, "table", kTable});
    if (r.exit_code != 0) {
        // One added meanwhile is refused the same way.
        if (r.err.find("File exists") != std::string::npos) {
            std::puts(kObjectExists);
        } else {
            std::printf("The route addition failed: %s\n", trimmed(r.err).c_str());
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
    std::string error;
    auto existing = routes_at(t->destination, error);
    if (!existing) {
        std::printf("The route change failed: %s\n", error.c_str());
        return 1;
    }
    const nlohmann::json* ours = nullptr;
    for (const auto& row : *existing) {
        if (is_ours(row) && tos_of(row) == 0) {
            ours = &row;
            break;
        }
    }
    if (!ours) {
        std::puts(kChangeNotFound);
        return 1;
    }
    const int metric = metric_of(*ours);
    for (const auto& row : *existing) {
        if (!is_ours(row) && tos_of(row) == 0 && metric_of(row) == metric) {
            std::puts("The route change failed: Another route has the same destination and metric.");
            return 1;
        }
    }
    auto r = run_ip({"-4", "route", "replace", t->destination, "via", *t->gateway, "proto", kBypassProtocol, "metric",
                     std::to_string(metric), "table", kTable});
    if (r.exit_code != 0) {
        std::printf("The route change failed: %s\n", trimmed(r.err).c_str());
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
    std::vector<std::string> args{"-4", "route", "del", t->destination, "proto", kBypassProtocol, "table", kTable};
    if (t->gateway) args.insert(args.end(), {"via", *t->gateway});
    auto r = run_ip(std::move(args));
    if (r.exit_code != 0) {
        std::puts(kDeleteNotFound);
        return 1;
    }
    std::puts(" OK!");
    return 0;
}

[[nodiscard]] nlohmann::json ip_json(std::vector<std::string> args) {
    auto r = run_ip(std::move(args));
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
    auto routes = ip_json({"-j", "-4", "route", "show", "table", "main"});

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
        std::string dst = str(r, "dst");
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
        std::string gateway = str(r, "gateway", "On-link");
        std::string dev = str(r, "dev");
        std::string iface = str(r, "prefsrc");
        for (const auto& ad : addrs) {
            if (!iface.empty()) break;
            if (str(ad, "ifname") != dev) continue;
            for (const auto& info : ad.value("addr_info", nlohmann::json::array())) {
                iface = str(info, "local");
                if (!iface.empty()) break;
            }
        }
        if (iface.empty()) iface = "0.0.0.0";
        std::printf("%17s%17s%17s%16s%7d\n", dest.c_str(), mask.c_str(), gateway.c_str(), iface.c_str(),
                    r.value("metric", 0));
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
