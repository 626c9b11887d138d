// route: the Windows command lines the service uses, over iproute2.
//   route add DEST mask MASK GATEWAY     (refused when DEST/MASK has a route)
//   route delete DEST
//   route print [DEST]                   (the Windows table layout)
// Works on the routing table of the caller's network namespace.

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
        "       route delete DEST\n"
        "       route print [DEST]\n",
        stdout);
    return 1;
}

[[nodiscard]] int add(const std::vector<std::string>& a) {
    if (a.size() != 5 || a[2] != "mask") return usage();
    auto dest = corvane_common::net::parse_ipv4_text(a[1]);
    auto mask = corvane_common::net::parse_ipv4_text(a[3]);
    auto gateway = corvane_common::net::parse_ipv4_text(a[4]);
    if (!dest) return std::printf("route: bad destination address %s\n", a[1].c_str()), 1;
    if (!gateway) return std::printf("route: bad gateway address %s\n", a[4].c_str()), 1;
    auto prefix = mask ? prefix_of(*mask) : std::nullopt;
    if (!prefix) return std::printf("route: bad mask %s\n", a[3].c_str()), 1;
    const std::string destination = a[1] + "/" + std::to_string(*prefix);
    // As on Windows, a route already there for the destination and mask,
    // whatever its gateway or metric, is not taken over: whoever asked for
    // this one would delete it as theirs.
    auto shown = run_ip({"-j", "-4", "route", "show", "table", "main", "exact", destination});
    if (shown.exit_code != 0) {
        std::printf("The route addition failed: %s\n", trimmed(shown.err).c_str());
        return 1;
    }
    auto existing = nlohmann::json::parse(shown.out, nullptr, false);
    if (!existing.is_array() || !existing.empty()) {
        std::puts(kObjectExists);
        return 1;
    }
    auto r = run_ip({"-4", "route", "add", destination, "via", a[4]});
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

[[nodiscard]] int remove(const std::vector<std::string>& a) {
    if (a.size() != 2) return usage();
    if (!corvane_common::net::parse_ipv4_text(a[1]))
        return std::printf("route: bad destination address %s\n", a[1].c_str()), 1;
    auto r = run_ip({"-4", "route", "del", a[1] + "/32"});
    if (r.exit_code != 0) {
        std::puts("The route deletion failed: Element not found.");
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
    if (a[0] == "delete") return remove(a);
    if (a[0] == "print") return print(a);
    return usage();
}
