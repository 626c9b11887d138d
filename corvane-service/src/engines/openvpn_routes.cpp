#include "engines/openvpn_routes.hpp"

#include "common/net.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace corvane_service::engines::openvpn_routes {

namespace {

using namespace std::string_view_literals;
using platform::tunnel_routes::Path;
using platform::tunnel_routes::Route;

constexpr std::string_view kPushLine = "PUSH: Received control message: '";
constexpr std::string_view kPushReply = "PUSH_REPLY,";
constexpr std::string_view kFiltered = "Pushed option removed by filter: '";
constexpr std::string_view kNotFromPush = "Options error: option '";
constexpr std::string_view kNotFromPushEnd = "' cannot be used in this context";
constexpr std::string_view kContinues = "push-continuation 2";
constexpr std::string_view kUp = "Initialization Sequence Completed";
// OpenVPN reads no option line, and no word, longer than this; a longer one
// in a push is not what OpenVPN took.
constexpr std::size_t kLongestOption = 255;
// OpenVPN reads at most this many words of a line.
constexpr std::size_t kMostWords = 16;
// What a push may ask for: each route is made again at every check.
constexpr std::size_t kMostRoutes = 512;
constexpr uint32_t kLastMetric = 2147483647;
// OpenVPN's log shows a pushed option only up to the end of one of these
// words (the rest, to the next comma, redacted).
constexpr std::array kRedactedFrom = {"echo "sv, "SESS_ID_"sv, "auth-token "sv};
// The options whose words decide the routes.
constexpr std::array kRouting = {"route"sv,          "route-ipv6"sv,    "redirect-gateway"sv,
                                 "redirect-private"sv, "route-gateway"sv, "route-metric"sv};

constexpr std::array kRedirectFlags = {"local"sv, "autolocal"sv, "def1"sv,  "bypass-dhcp"sv,
                                       "bypass-dns"sv, "ipv6"sv, "!ipv4"sv};
// OpenVPN's own split of the IPv6 default route.
constexpr std::array kIpv6Halves = {"::/3"sv, "2000::/4"sv, "3000::/4"sv, "fc00::/7"sv};
// The gateways OpenVPN knows by name rather than by address.
constexpr std::array kSpecialGateways = {"vpn_gateway"sv, "net_gateway"sv, "remote_host"sv};

enum class Gateway { tunnel, outside, server, address };

struct RouteLine {
    bool v6 = false;
    bool network_is_server = false;
    net::Ipv4 network4{};
    net::Ipv6 network6{};
    int bits = 32;
    Gateway gateway = Gateway::tunnel;
    std::string address;  // Gateway::address
    std::optional<uint32_t> metric;
};

using Words = std::vector<std::string_view>;

[[nodiscard]] std::string joined(const Words& words) {
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return text::from_utf8_lossy(out);
}

[[nodiscard]] std::string_view word(const Words& words, std::size_t at) {
    return at < words.size() ? words[at] : std::string_view();
}

[[nodiscard]] Words views_of(const std::vector<std::string>& words) { return {words.begin(), words.end()}; }

[[nodiscard]] bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[nodiscard]] std::string_view trim_c_space(std::string_view s) {
    while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
    return s;
}

[[nodiscard]] std::expected<std::optional<uint32_t>, std::string> metric_of(std::string_view w) {
    if (w.empty() || w == "default") return std::optional<uint32_t>{};
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
    if (ec != std::errc{} || end != w.data() + w.size()) {
        return std::unexpected(std::string("has a metric that is not a number"));
    }
    // The dead end behind a route into the tunnel stands one metric behind it.
    if (value >= kLastMetric) return std::unexpected(fmt::format("has a metric of {} or more", kLastMetric));
    return std::optional<uint32_t>{value};
}

[[nodiscard]] uint32_t bits_of(const net::Ipv4& a) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

[[nodiscard]] uint32_t mask_of(int bits) { return bits == 0 ? 0 : ~uint32_t(0) << (32 - bits); }

// OpenVPN's gateway words, or an IPv4 address.
[[nodiscard]] std::expected<void, std::string> read_gateway(std::string_view gateway, RouteLine& line) {
    if (gateway.empty() || gateway == "default" || gateway == "vpn_gateway") {
        line.gateway = Gateway::tunnel;
    } else if (gateway == "net_gateway") {
        line.gateway = Gateway::outside;
    } else if (gateway == "remote_host") {
        line.gateway = Gateway::server;
    } else if (auto v4 = net::parse_ipv4_text(gateway)) {
        line.gateway = Gateway::address;
        line.address = net::ipv4_text(*v4);
    } else {
        return std::unexpected(std::string("names a host as its gateway, not an address"));
    }
    return {};
}

[[nodiscard]] std::expected<RouteLine, std::string> read_route(const Words& words) {
    if (words.size() > 5) return std::unexpected(std::string("has more than a network, netmask, gateway and metric"));
    RouteLine line;
    const auto network = word(words, 1);
    if (network == "remote_host") {
        line.network_is_server = true;
    } else if (auto a = net::parse_ipv4_text(network)) {
        line.network4 = *a;
    } else {
        return std::unexpected(std::string("names a host or a gateway as its network, not an address"));
    }
    if (const auto mask = word(words, 2); !mask.empty() && mask != "default") {
        auto m = net::parse_ipv4_text(mask);
        const uint32_t bits = m ? bits_of(*m) : 1;
        if (!m || (~bits & (~bits + 1)) != 0) return std::unexpected(std::string("has a netmask that is not one"));
        line.bits = __builtin_popcount(bits);
    }
    if (!line.network_is_server && (bits_of(line.network4) & ~mask_of(line.bits)) != 0) {
        return std::unexpected(std::string("names an address outside its netmask"));
    }
    if (auto read = read_gateway(word(words, 3), line); !read) return std::unexpected(read.error());
    auto metric = metric_of(word(words, 4));
    if (!metric) return std::unexpected(metric.error());
    line.metric = *metric;
    return line;
}

// The network of "route-ipv6": an address with an optional prefix length.
[[nodiscard]] std::optional<std::pair<net::Ipv6, int>> ipv6_network(std::string_view network) {
    int bits = 128;
    if (auto slash = network.find('/'); slash != network.npos) {
        const auto length = network.substr(slash + 1);
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
        if (ec != std::errc{} || end != length.data() + length.size() || bits < 0 || bits > 128) return std::nullopt;
        network = network.substr(0, slash);
    }
    auto a = net::parse_ipv6_text(network);
    if (!a) return std::nullopt;
    return std::pair{*a, bits};
}

// On a TUN device OpenVPN never sets an IPv6 route's gateway, and one it
// cannot read as an address (a gateway word) it leaves out with a warning:
// every IPv6 route goes into the tunnel.
[[nodiscard]] std::expected<RouteLine, std::string> read_route_ipv6(const Words& words) {
    if (words.size() > 4) return std::unexpected(std::string("has more than a network, gateway and metric"));
    RouteLine line;
    line.v6 = true;
    const auto network = word(words, 1);
    auto read = ipv6_network(network);
    if (!read) {
        if (network.find('/') != network.npos && net::parse_ipv6_text(network.substr(0, network.find('/')))) {
            return std::unexpected(std::string("has a prefix length that is not one"));
        }
        return std::unexpected(std::string("names a host or a gateway as its network, not an address"));
    }
    std::tie(line.network6, line.bits) = *read;
    for (int bit = line.bits; bit < 128; ++bit) {
        if (line.network6[bit / 16] & (0x8000 >> (bit % 16))) {
            return std::unexpected(std::string("names an address outside its prefix length"));
        }
    }
    auto metric = metric_of(word(words, 3));
    if (!metric) return std::unexpected(metric.error());
    line.metric = *metric;
    return line;
}

[[nodiscard]] std::expected<void, std::string> read_redirect(const Words& words) {
    for (auto flag : std::ranges::subrange(words.begin() + 1, words.end())) {
        // It would send this machine's own network into the tunnel, routes
        // this client does not make.
        if (flag == "block-local") return std::unexpected(std::string("asks for block-local, which is not supported"));
        if (std::ranges::find(kRedirectFlags, flag) == kRedirectFlags.end()) {
            return std::unexpected(fmt::format("has an unknown flag '{}'", text::from_utf8_lossy(flag)));
        }
    }
    return {};
}

// Whether OpenVPN takes a pushed option that bears on routes at all: in a
// push it checks the words' forms before anything else, and drops an option
// it refuses. `fqdn`: the configuration allows names from the server.
[[nodiscard]] bool taken_from_push(const Words& words, bool fqdn) {
    const auto name = words.front();
    auto address_or_name = [&](std::string_view w) {
        return net::is_ipv4_text(w) || std::ranges::find(kSpecialGateways, w) != kSpecialGateways.end() ||
               (fqdn && !w.empty());
    };
    if (name == "route") {
        if (words.size() < 2 || words.size() > 5) return false;
        if (!address_or_name(words[1])) return false;
        if (words.size() > 2 && !net::is_ipv4_text(words[2])) return false;
        return words.size() <= 3 || address_or_name(words[3]);
    }
    if (name == "route-ipv6") {
        if (words.size() < 2 || words.size() > 4 || !ipv6_network(words[1])) return false;
        return words.size() <= 2 || net::parse_ipv6_text(words[2]).has_value();
    }
    if (name == "route-gateway" || name == "route-metric") return words.size() == 2;
    return true;
}

// What OpenVPN's log makes of a pushed option: from each of the redacting
// words on, only the word itself, up to the next comma.
[[nodiscard]] std::string as_logged(std::string_view option) {
    std::string out;
    std::size_t keep = 0;
    bool redacting = false;
    for (std::size_t at = 0; at < option.size(); ++at) {
        for (auto from : kRedactedFrom) {
            if (option.substr(at).starts_with(from)) {
                keep = from.size() - 1;
                redacting = true;
            }
        }
        if (option[at] == ',') {
            keep = 0;
            redacting = false;
        }
        if (!redacting) {
            out += option[at];
        } else if (keep > 0) {
            --keep;
            out += option[at];
        }
    }
    return out;
}

// Whether the log may show less of the option than the server sent.
[[nodiscard]] bool maybe_redacted(std::string_view logged) {
    return std::ranges::any_of(kRedactedFrom, [&](std::string_view from) {
        return logged.ends_with(from.substr(0, from.size() - 1));
    });
}

// The words of each directive of a checked configuration, as OpenVPN reads
// them, the name without its leading hyphens first; blocks, comments and
// lines OpenVPN cannot read left out.
[[nodiscard]] std::vector<std::vector<std::string>> directives_of(std::string_view config) {
    std::vector<std::vector<std::string>> out;
    std::string_view block;
    for (auto line : text::lines(config)) {
        if (!block.empty()) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
            if (line.size() == block.size() + 3 && line.starts_with("</") && line.substr(2, block.size()) == block &&
                line.back() == '>') {
                block = {};
            }
            continue;
        }
        auto trimmed = text::trim(line);
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
        if (trimmed.size() > 1 && trimmed.front() == '<' && trimmed.back() == '>') {
            block = trimmed.substr(1, trimmed.size() - 2);
            continue;
        }
        auto read = words(line);
        if (!read || read->empty()) continue;
        auto& name = read->front();
        name.erase(0, std::min(name.find_first_not_of('-'), name.size()));
        out.push_back(std::move(*read));
    }
    return out;
}

// The message of one line of the management log ("time,flags,message");
// empty for anything else, such as a notification (">INFOMSG:…", whose
// text is the server's) that came amid the reply.
[[nodiscard]] std::string_view message_of(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto first = line.find(',');
    if (first == 0 || first == line.npos) return {};
    if (!std::ranges::all_of(line.substr(0, first), [](char c) { return c >= '0' && c <= '9'; })) return {};
    const auto second = line.find(',', first + 1);
    if (second == line.npos) return {};
    if (!std::ranges::all_of(line.substr(first + 1, second - first - 1), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return {};
    }
    return line.substr(second + 1);
}

// The text between `head` and the last quote of the message.
[[nodiscard]] std::optional<std::string_view> quoted_after(std::string_view message, std::string_view head) {
    if (!message.starts_with(head) || message.size() <= head.size() || message.back() != '\'') return std::nullopt;
    return message.substr(head.size(), message.size() - head.size() - 1);
}

}  // namespace

std::optional<std::vector<std::string>> words(std::string_view line) {
    enum class State { between, plain, quoted, single_quoted };
    std::vector<std::string> out;
    std::string current;
    State state = State::between;
    bool escaped = false;
    // OpenVPN reads the line up to and with its terminating NUL, a blank.
    for (std::size_t at = 0; at <= line.size(); ++at) {
        const char in = at < line.size() ? line[at] : '\0';
        if (in == '\0' && at < line.size()) return std::nullopt;
        const bool space = in == '\0' || is_c_space(in);
        if (!escaped && in == '\\' && state != State::single_quoted) {
            escaped = true;
            continue;
        }
        std::optional<char> kept;
        bool done = false;
        switch (state) {
            case State::between:
                if (space) break;
                if (in == ';' || in == '#') return out;  // a comment
                if (!escaped && in == '"') {
                    state = State::quoted;
                } else if (!escaped && in == '\'') {
                    state = State::single_quoted;
                } else {
                    kept = in;
                    state = State::plain;
                }
                break;
            case State::plain:
                if (!escaped && space) {
                    done = true;
                } else {
                    kept = in;
                }
                break;
            case State::quoted:
                if (!escaped && in == '"') {
                    done = true;
                } else {
                    kept = in;
                }
                break;
            case State::single_quoted:
                if (in == '\'') {
                    done = true;
                } else {
                    kept = in;
                }
                break;
        }
        if (done) {
            out.push_back(std::exchange(current, {}));
            state = State::between;
        }
        // An escape is only for a backslash, a quote or a blank.
        if (escaped && kept && !(*kept == '\\' || *kept == '"' || is_c_space(*kept) || *kept == '\0')) {
            return std::nullopt;
        }
        escaped = false;
        if (kept && *kept != '\0') {
            if (current.size() >= kLongestOption) return std::nullopt;
            current += *kept;
        }
        if (out.size() >= kMostWords) return out;
    }
    // A quote left open: OpenVPN refuses the line.
    if (state != State::between) return std::nullopt;
    return out;
}

std::optional<std::string> refusal(const std::vector<std::string_view>& words) {
    if (words.empty()) return std::nullopt;
    const auto name = words.front();
    std::optional<std::string> why;
    if (name == "route") {
        if (auto r = read_route(words); !r) why = r.error();
    } else if (name == "route-ipv6") {
        if (auto r = read_route_ipv6(words); !r) why = r.error();
    } else if (name == "redirect-gateway" || name == "redirect-private") {
        if (auto r = read_redirect(words); !r) why = r.error();
    } else if (name == "route-gateway") {
        const auto gateway = word(words, 1);
        if (gateway != "dhcp" && !net::is_ipv4_text(gateway)) why = "names a host as its gateway, not an address";
    } else if (name == "route-metric") {
        if (auto m = metric_of(word(words, 1)); !m) why = m.error();
    }
    return why;
}

std::optional<std::vector<std::string>> pushed_options(std::string_view log) {
    const auto lines = text::lines(log);
    std::optional<std::vector<std::string>> last;  // the push in force at the last start-up
    std::optional<std::vector<std::string>> current;
    for (auto line : lines) {
        const auto message = message_of(line);
        if (message.starts_with(kUp)) {
            last = current;
            continue;
        }
        if (message.starts_with(kPushLine)) {
            auto content = quoted_after(message, kPushLine);
            // Cut short: what the server pushed cannot be read whole.
            if (!content) return std::nullopt;
            if (!content->starts_with(kPushReply)) continue;
            const bool continued =
                current && std::ranges::find(*current, std::string(kContinues)) != current->end();
            if (!continued) current.emplace();
            std::erase(*current, std::string(kContinues));
            std::string_view rest = content->substr(kPushReply.size());
            while (true) {
                const auto comma = rest.find(',');
                const auto raw = rest.substr(0, comma);
                if (raw.size() > kLongestOption) return std::nullopt;
                auto option = trim_c_space(raw);
                if (!option.empty() && !option.starts_with("push-continuation 1")) current->emplace_back(option);
                if (comma == rest.npos) break;
                rest.remove_prefix(comma + 1);
            }
            continue;
        }
        if (!current) continue;
        // OpenVPN names the option whole, as it came but for its leading
        // blanks, where the push's own line shows it redacted.
        if (auto option = quoted_after(message, kFiltered)) {
            const auto logged = as_logged(trim_c_space(*option));
            if (auto it = std::ranges::find(*current, logged); it != current->end()) current->erase(it);
        } else if (message.starts_with(kNotFromPush)) {
            const auto rest = message.substr(kNotFromPush.size());
            const auto end = rest.find(kNotFromPushEnd);
            if (end == rest.npos) continue;
            const auto name = rest.substr(0, end);
            std::erase_if(*current, [&](const std::string& o) {
                auto read = words(o);
                return read && !read->empty() && read->front() == name;
            });
        }
    }
    if (last) std::erase(*last, std::string(kContinues));
    return last;
}

bool pulls(std::string_view config) {
    return std::ranges::any_of(directives_of(config),
                               [](const auto& words) { return words[0] == "client" || words[0] == "pull"; });
}

std::expected<std::vector<Route>, std::string> plan(std::string_view config, const std::vector<std::string>& pushed,
                                                    const std::string& remote) {
    struct Directive {
        std::vector<std::string> owned;
        Words words;
        bool pushed = false;
    };
    const auto configured = directives_of(config);
    const bool fqdn = std::ranges::any_of(configured, [](const auto& w) { return w[0] == "allow-pull-fqdn"; });
    std::vector<Directive> all;
    for (const auto& words : configured) all.push_back({words, {}, false});
    for (const auto& option : pushed) {
        auto read = words(option);
        // Where the log redacted a routing option's end, OpenVPN read what
        // the server sent, which the service cannot; a quote the redaction
        // left open hides nothing of the option's name.
        std::string name = read && !read->empty() ? read->front() : std::string(option.substr(0, option.find(' ')));
        if (!read) std::erase_if(name, [](char c) { return c == '"' || c == '\'' || c == '\\'; });
        if (maybe_redacted(option) && std::ranges::find(kRouting, name) != kRouting.end()) {
            return std::unexpected(fmt::format("OpenVPN: the server pushed '{}', which OpenVPN's log shows only in part",
                                               text::from_utf8_lossy(option)));
        }
        // OpenVPN drops a line it cannot read.
        if (read && !read->empty()) all.push_back({std::move(*read), {}, true});
    }
    for (auto& d : all) d.words = views_of(d.owned);
    auto refused = [](const Directive& d, const std::string& why) {
        if (d.pushed) return std::unexpected(fmt::format("OpenVPN: the server pushed '{}', which {}", joined(d.words), why));
        return std::unexpected(fmt::format("OpenVPN config: '{}' {}", joined(d.words), why));
    };

    std::optional<bool> tap_by_dev;
    std::optional<bool> tap_by_type;  // "dev-type" holds over "dev", wherever it stands
    std::string tunnel_gateway;
    std::optional<uint32_t> default_metric;
    // OpenVPN's redirect state, each line's flags applied in turn: "!ipv4"
    // takes back the IPv4 redirect only of the lines before it.
    bool enable4 = false;
    bool reroute4 = false;
    bool reroute6 = false;
    bool local = false;
    bool autolocal = false;
    std::vector<std::pair<RouteLine, const Directive*>> lines;
    for (const auto& d : all) {
        const auto name = d.words.front();
        if (d.pushed && !taken_from_push(d.words, fqdn)) continue;
        if (auto why = refusal(d.words)) return refused(d, *why);
        const auto first = word(d.words, 1);
        if (name == "dev" && !d.pushed) {
            tap_by_dev = first.starts_with("tap");
        } else if (name == "dev-type" && !d.pushed) {
            tap_by_type = first == "tap";
        } else if (name == "route-gateway") {
            tunnel_gateway = first == "dhcp" ? std::string() : std::string(first);
        } else if (name == "route-metric") {
            default_metric = *metric_of(first);
        } else if (name == "redirect-gateway" || name == "redirect-private") {
            enable4 = true;
            if (name == "redirect-gateway") reroute4 = true;
            for (auto flag : std::ranges::subrange(d.words.begin() + 1, d.words.end())) {
                if (flag == "local") local = true;
                if (flag == "autolocal") autolocal = true;
                if (flag == "ipv6") reroute6 = true;
                if (flag == "!ipv4") enable4 = reroute4 = false;
            }
        } else if (name == "route") {
            lines.emplace_back(*read_route(d.words), &d);
        } else if (name == "route-ipv6") {
            lines.emplace_back(*read_route_ipv6(d.words), &d);
        }
    }
    // OpenVPN on this platform routes nothing past the tunnel for
    // "bypass-dns" or "bypass-dhcp": the tunnel's own resolvers stay in it.

    const bool tap = tap_by_type.value_or(tap_by_dev.value_or(false));
    const auto server4 = net::parse_ipv4_text(remote);
    const auto server6 = server4 ? std::nullopt : net::parse_ipv6_text(remote);
    std::vector<Route> outside;
    std::vector<Route> rest;
    if ((enable4 || reroute6) && !local) {
        if (!server4 && !server6) return std::unexpected(std::string("OpenVPN: the server's address is unknown"));
        const Path path = autolocal ? Path::outside_unless_on_link : Path::outside;
        if (server4 && enable4) outside.push_back({false, remote + "/32", path, {}, {}});
        if (server6 && reroute6) outside.push_back({true, net::ipv6_text(*server6) + "/128", path, {}, {}});
    }
    if (reroute4) {
        // A TAP device is a link like any other: its routes need the
        // tunnel's gateway on it.
        if (tap && tunnel_gateway.empty()) {
            return std::unexpected(std::string("OpenVPN: a redirect into a TAP tunnel needs its route-gateway"));
        }
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
            rest.push_back({false, half, Path::tunnel, tap ? tunnel_gateway : std::string(), {}});
        }
    }
    if (reroute6) {
        for (auto half : kIpv6Halves) rest.push_back({true, std::string(half), Path::tunnel, {}, {}});
    }
    for (const auto& [line, d] : lines) {
        Route route{line.v6, {}, Path::tunnel, {}, line.metric ? line.metric : default_metric};
        if (line.v6) {
            route.prefix = net::ipv6_text(line.network6) + "/" + std::to_string(line.bits);
            rest.push_back(route);
            continue;
        }
        if (line.network_is_server) {
            if (!server4) return refused(*d, "names the server's address, which is not an IPv4 address");
            const uint32_t masked = bits_of(*server4) & mask_of(line.bits);
            route.prefix = net::ipv4_text({uint8_t(masked >> 24), uint8_t(masked >> 16), uint8_t(masked >> 8),
                                           uint8_t(masked)}) +
                           "/" + std::to_string(line.bits);
        } else {
            route.prefix = net::ipv4_text(line.network4) + "/" + std::to_string(line.bits);
        }
        switch (line.gateway) {
            case Gateway::tunnel:
                if (tap) {
                    if (tunnel_gateway.empty()) return refused(*d, "goes into a TAP tunnel that has no route-gateway");
                    route.gateway = tunnel_gateway;
                }
                rest.push_back(route);
                break;
            case Gateway::outside:
                route.path = Path::outside;
                outside.push_back(route);
                break;
            case Gateway::server:
                if (!server4) return refused(*d, "names the server's address as its gateway, which is of the other family");
                route.path = Path::gateway;
                route.gateway = remote;
                rest.push_back(route);
                break;
            case Gateway::address:
                route.path = Path::gateway;
                route.gateway = line.address;
                rest.push_back(route);
                break;
        }
    }
    outside.insert(outside.end(), rest.begin(), rest.end());
    if (outside.size() > kMostRoutes) {
        return std::unexpected(fmt::format("OpenVPN: the tunnel asks for more than {} routes", kMostRoutes));
    }
    return outside;
}

}  // namespace corvane_service::engines::openvpn_routes
