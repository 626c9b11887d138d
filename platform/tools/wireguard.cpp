// wireguard: the tunnel-service side of WireGuard for Windows, over
// wireguard-go, wg and ip (this kernel has no WireGuard module):
//
//   wireguard /installtunnelservice CONF     registers and starts the tunnel
//                                            service WireGuardTunnel$STEM
//   wireguard /uninstalltunnelservice NAME   stops and removes it, with what
//                                            it set up
//   wireguard /tunnelservice CONF            the tunnel service itself, as
//                                            the service manager starts it
//
// The tunnel is named after the file stem: interface, wireguard-go's control
// socket and the service. The service reports running only once `wg setconf`
// has succeeded and the interface is up, and stops as soon as wireguard-go
// ends or the interface goes, so "running" always means a usable `wg show`.
//
// Hazards: the configuration holds the private key, which reaches `wg` on
// standard input only. No key of the file runs anything: hooks and every
// key not listed below are refused, FwMark among them (a mark on the
// engine's sockets would steer the machine's routing and filtering, which
// only a privileged process may do). Each peer endpoint is pinned to its
// path outside the tunnel before the tunnel's routes go in, or the
// tunnel's own UDP would loop into the tunnel; a pin is recorded under
// `<host root>/wireguard/` before it is made, so a removal after a crash
// still finds it. The pins stand in a routing table of their own, looked
// up before the main one: the main table's host routes stay free for
// others to add (the Windows tunnel adds none there). Pin routes and rules
// carry a protocol of their own, so the removal deletes only what a tunnel
// added, never an administrator's identical rule; another's route in that
// table, or in the way of a tunnel route, stops the start rather than
// being taken.
//
// The record also says which wireguard-go and which interface are ours:
// the engine by its start identity (a pid alone may name another process
// after a crash), the interface by the index it had once wireguard-go made
// it, in this boot. An interface of the tunnel's name that the record does
// not name so is another's and is never deleted.

#include "common/net.hpp"
#include "common/text.hpp"
#include "ip_routes.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/host_root.hpp"
#include "platform/process.hpp"
#include "platform/scm.hpp"
#include "platform/tun_devices.hpp"
#include "posix_io.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;
namespace scm = platform::scm;
namespace ip_routes = platform::host::ip_routes;
using namespace std::chrono_literals;

constexpr const char* kWireGuardGo = "/usr/bin/wireguard-go";
constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kSocketFolder = "/var/run/wireguard";
constexpr std::string_view kServicePrefix = "WireGuardTunnel$";
constexpr std::string_view kStateFolder = "wireguard";
// The table of the endpoint pins and the priority of its rules, ahead of
// the main table's 32766. A number of our own: WireGuard tooling on Linux
// uses 51820 by default, and so may an administrator.
constexpr const char* kPinTable = "49313";
constexpr const char* kPinRulePriority = "32000";
// The routing protocol the pins carry: one no routing daemon claims.
constexpr const char* kPinProtocol = "87";
// Bounds of the waits: wireguard-go coming up, the service reaching a
// settled state, the service stopping, wireguard-go ending.
constexpr auto kDeviceLimit = 10s;
constexpr auto kSettleLimit = 20s;
constexpr auto kStopLimit = 20s;
constexpr auto kEngineEndLimit = 5s;
constexpr auto kPollPause = 20ms;
// How often the running service looks for its interface.
constexpr auto kInterfaceCheck = 500ms;
constexpr uint32_t kStateMode = 0600;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

// --- running programs -----------------------------------------------------------

using ip_routes::ip;
using ip_routes::Ran;
using ip_routes::run;

[[nodiscard]] std::string first_line(const std::string& text) {
    auto lines = corvane_common::text::lines(text);
    return lines.empty() ? std::string() : std::string(corvane_common::text::trim(lines.front()));
}

[[nodiscard]] bool interface_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// --- the configuration ----------------------------------------------------------

// An interface name the kernel takes, and nothing a path or option could be
// made of.
[[nodiscard]] bool valid_tunnel_name(std::string_view name) {
    if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '=' || c == '+' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

struct Prefix {
    bool v6 = false;
    std::string text;  // address/length as written
};

// "ADDRESS/LENGTH" (a bare address counts as a host prefix).
[[nodiscard]] std::optional<Prefix> parse_prefix(std::string_view item) {
    const size_t slash = item.find('/');
    const auto address = item.substr(0, slash);
    Prefix p;
    unsigned limit = 32;
    if (corvane_common::net::parse_ipv4_text(address)) {
        limit = 32;
    } else if (corvane_common::net::parse_ipv6_text(address)) {
        p.v6 = true;
        limit = 128;
    } else {
        return std::nullopt;
    }
    if (slash == std::string_view::npos) {
        p.text = fmt::format("{}/{}", address, limit);
        return p;
    }
    const auto length = item.substr(slash + 1);
    if (length.empty() || length.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : length) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit) return std::nullopt;
    p.text = std::string(item);
    return p;
}

struct Setting {
    std::string key;  // as wg spells it
    std::string value;
};

struct Peer {
    std::vector<Setting> settings;
    std::vector<Prefix> allowed_ips;
};

struct TunnelConfig {
    std::vector<Setting> interface_settings;
    std::vector<Prefix> addresses;
    std::optional<unsigned> mtu;
    std::vector<Peer> peers;

    // What `wg setconf` reads: the keys it knows, nothing else.
    [[nodiscard]] std::string setconf_text() const {
        std::string out = "[Interface]\n";
        for (const auto& s : interface_settings) out += fmt::format("{} = {}\n", s.key, s.value);
        for (const auto& peer : peers) {
            out += "\n[Peer]\n";
            for (const auto& s : peer.settings) out += fmt::format("{} = {}\n", s.key, s.value);
        }
        return out;
    }
};

[[nodiscard]] std::expected<std::vector<Prefix>, std::string> prefix_list(std::string_view key,
                                                                          std::string_view value) {
    std::vector<Prefix> out;
    while (true) {
        const size_t comma = value.find(',');
        const auto item = corvane_common::text::trim(value.substr(0, comma));
        if (!item.empty()) {
            auto p = parse_prefix(item);
            if (!p) return std::unexpected(fmt::format("Invalid {} in configuration: '{}'", key, item));
            out.push_back(*p);
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

[[nodiscard]] std::expected<TunnelConfig, std::string> parse_config(std::string_view text) {
    enum class Section { none, interface, peer };
    Section section = Section::none;
    TunnelConfig config;
    bool seen_interface = false;
    for (auto raw : corvane_common::text::lines(text)) {
        const auto line = corvane_common::text::trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        const auto lowered = corvane_common::text::ascii_lower(line);
        if (lowered == "[interface]") {
            if (seen_interface) return std::unexpected(std::string("Configuration has two [Interface] sections"));
            seen_interface = true;
            section = Section::interface;
            continue;
        }
        if (lowered == "[peer]") {
            config.peers.emplace_back();
            section = Section::peer;
            continue;
        }
        const size_t equals = line.find('=');
        const auto key = corvane_common::text::trim(line.substr(0, equals));
        if (equals == std::string_view::npos) {
            return std::unexpected(fmt::format("Unknown key in configuration: '{}'", key));
        }
        auto value = line.substr(equals + 1);
        value = corvane_common::text::trim(value.substr(0, value.find('#')));
        const auto k = corvane_common::text::ascii_lower(key);
        auto unknown = [&] { return std::unexpected(fmt::format("Unknown key in configuration: '{}'", key)); };
        if (section == Section::none) return unknown();
        if (section == Section::interface) {
            if (k == "privatekey") {
                config.interface_settings.push_back({"PrivateKey", std::string(value)});
            } else if (k == "listenport") {
                config.interface_settings.push_back({"ListenPort", std::string(value)});
            } else if (k == "address") {
                auto list = prefix_list(key, value);
                if (!list) return std::unexpected(list.error());
                config.addresses.insert(config.addresses.end(), list->begin(), list->end());
            } else if (k == "mtu") {
                unsigned mtu = 0;
                bool digits = !value.empty() && value.size() <= 5;
                for (char c : value) {
                    digits = digits && c >= '0' && c <= '9';
                    if (digits) mtu = mtu * 10 + static_cast<unsigned>(c - '0');
                }
                if (!digits || mtu < 576 || mtu > 65535) {
                    return std::unexpected(fmt::format("Invalid MTU in configuration: '{}'", value));
                }
                config.mtu = mtu;
            } else if (k == "dns") {
                // Name servers are not set on this platform.
            } else {
                return unknown();
            }
            continue;
        }
        Peer& peer = config.peers.back();
        if (k == "publickey") {
            peer.settings.push_back({"PublicKey", std::string(value)});
        } else if (k == "presharedkey") {
            peer.settings.push_back({"PresharedKey", std::string(value)});
        } else if (k == "endpoint") {
            peer.settings.push_back({"Endpoint", std::string(value)});
        } else if (k == "persistentkeepalive") {
            peer.settings.push_back({"PersistentKeepalive", std::string(value)});
        } else if (k == "allowedips") {
            auto list = prefix_list(key, value);
            if (!list) return std::unexpected(list.error());
            peer.allowed_ips.insert(peer.allowed_ips.end(), list->begin(), list->end());
            peer.settings.push_back({"AllowedIPs", std::string(value)});
        } else {
            return unknown();
        }
    }
    if (!seen_interface) return std::unexpected(std::string("Configuration has no [Interface] section"));
    return config;
}

[[nodiscard]] std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Unable to read configuration file: {}", path.string()));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- what a running tunnel set up, kept for its removal ------------------------

[[nodiscard]] fs::path state_folder() { return platform::host_root() / kStateFolder; }
[[nodiscard]] fs::path state_path(const std::string& name) { return state_folder() / (name + ".json"); }
[[nodiscard]] fs::path error_path(const std::string& name) { return state_folder() / (name + ".error"); }

struct TunnelRecord {
    int32_t engine_pid = 0;
    // Process::start_identity of that wireguard-go; without it the pid
    // names no process of ours (a record of an earlier build).
    std::string engine_identity;
    // The interface wireguard-go made: its index, and the boot it was seen in.
    int32_t interface_index = 0;
    std::string interface_boot;
    std::vector<std::vector<std::string>> pins;  // `ip route add` arguments after "add"
};

[[nodiscard]] std::expected<void, std::string> write_record(const std::string& name, const TunnelRecord& record) {
    std::error_code ec;
    fs::create_directories(state_folder(), ec);
    nlohmann::json doc = {{"engine_pid", record.engine_pid},
                          {"engine_identity", record.engine_identity},
                          {"interface_index", record.interface_index},
                          {"interface_boot", record.interface_boot},
                          {"pins", record.pins}};
    auto written = platform::atomic_file::write_replacing(state_path(name), doc.dump() + "\n", kStateMode);
    if (!written) return std::unexpected(fmt::format("Unable to record the tunnel: {}", written.error().text()));
    return {};
}

[[nodiscard]] std::optional<TunnelRecord> read_record(const std::string& name) {
    auto text = read_file(state_path(name));
    if (!text) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    TunnelRecord r;
    if (!doc.is_object()) return r;
    auto number = [&](const char* key, int32_t& into) {
        if (auto it = doc.find(key); it != doc.end() && it->is_number_integer()) into = it->get<int32_t>();
    };
    auto text_of = [&](const char* key, std::string& into) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) into = it->get<std::string>();
    };
    number("engine_pid", r.engine_pid);
    text_of("engine_identity", r.engine_identity);
    number("interface_index", r.interface_index);
    text_of("interface_boot", r.interface_boot);
    if (auto pins = doc.find("pins"); pins != doc.end() && pins->is_array()) {
        for (const auto& pin : *pins) {
            if (!pin.is_array()) continue;
            std::vector<std::string> args;
            for (const auto& a : pin)
                if (a.is_string()) args.push_back(a.get<std::string>());
            r.pins.push_back(std::move(args));
        }
    }
    return r;
}

void write_error(const std::string& name, const std::string& text) {
    std::error_code ec;
    fs::create_directories(state_folder(), ec);
    (void)platform::atomic_file::write_replacing(error_path(name), text, kStateMode);
}

// `ip` arguments that add or delete the rule sending `destination` to the
// pins' `table`. A delete names the pins' protocol, so it never takes an
// identical rule of someone else's.
[[nodiscard]] std::vector<std::string> pin_rule(const char* family, const char* verb, const std::string& destination,
                                                const std::string& table = kPinTable) {
    return {family,     "rule",           verb,       "to",        destination, "lookup", table,
            "priority", kPinRulePriority, "protocol", kPinProtocol};
}

// The table a recorded pin names: an earlier build's pins stand in another.
[[nodiscard]] std::string table_of(const std::vector<std::string>& pin) {
    for (size_t i = 0; i + 1 < pin.size(); ++i)
        if (pin[i] == "table") return pin[i + 1];
    return kPinTable;
}

// Whether `name` is the interface the record says wireguard-go made: the
// same index in the same boot. The kernel hands out indexes in rising
// order, so another interface of that name, made before or since, has
// another one (unless its maker chose ours on purpose).
[[nodiscard]] bool recorded_interface(const std::string& name, const TunnelRecord& record) {
    if (record.interface_index <= 0 || record.interface_boot.empty()) return false;
    if (record.interface_boot != platform::clock::boot_id()) return false;
    return static_cast<int32_t>(::if_nametoindex(name.c_str())) == record.interface_index;
}

// Ends the recorded wireguard-go (its device goes with it) when it is still
// that very process, removes the recorded interface should it remain and
// every recorded pin, then the record. Nothing without a record is touched.
void remove_leftovers(const std::string& name) {
    auto record = read_record(name);
    if (!record) return;
    if (record->engine_pid > 0 && !record->engine_identity.empty()) {
        if (auto engine = proc::Process::open(record->engine_pid)) {
            auto identity = engine->start_identity();
            if (identity && *identity == record->engine_identity) {
                (void)engine->request_exit();
                auto ended =
                    engine->wait_exit_for(std::chrono::duration_cast<std::chrono::milliseconds>(kEngineEndLimit));
                if (!ended || !*ended) (void)engine->terminate();
            }
        }
    }
    if (recorded_interface(name, *record)) (void)ip({"link", "del", "dev", name});
    for (const auto& pin : record->pins) {
        const char* family = pin.size() > 0 && pin[0].find(':') != std::string::npos ? "-6" : "-4";
        std::vector<std::string> args{family, "route", "del"};
        args.insert(args.end(), pin.begin(), pin.end());
        (void)ip(args);
        if (!pin.empty()) (void)ip(pin_rule(family, "del", pin[0], table_of(pin)));
    }
    std::error_code ec;
    fs::remove(state_path(name), ec);
}

// --- the tunnel service ---------------------------------------------------------

// The route to `address` outside any tunnel, as `ip route get` finds it:
// "ADDR/LEN [via GW] dev DEV", or none.
[[nodiscard]] std::optional<std::vector<std::string>> current_path(const std::string& address, bool v6,
                                                                   const std::string& tunnel) {
    auto route = ip_routes::route_to(v6 ? "-6" : "-4", address);
    if (!route || route->device.empty() || route->device == tunnel || route->device == "lo") return std::nullopt;
    std::vector<std::string> pin{fmt::format("{}/{}", address, v6 ? 128 : 32)};
    if (!route->gateway.empty()) pin.insert(pin.end(), {"via", route->gateway});
    pin.insert(pin.end(), {"dev", route->device});
    return pin;
}

// The peers' endpoints as wg resolved them: "IP" texts.
[[nodiscard]] std::vector<std::pair<std::string, bool>> endpoints(const std::string& name) {
    std::vector<std::pair<std::string, bool>> out;
    auto r = run(kWg, {"show", name, "endpoints"});
    if (r.exit_code != 0) return out;
    for (auto line : corvane_common::text::lines(r.out)) {
        const auto fields = corvane_common::text::split_white_space(line);
        if (fields.size() < 2) continue;
        std::string_view endpoint = fields[1];
        const size_t colon = endpoint.rfind(':');
        if (colon == std::string_view::npos) continue;
        auto host = endpoint.substr(0, colon);
        if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
        if (corvane_common::net::parse_ipv4_text(host)) {
            out.emplace_back(std::string(host), false);
        } else if (corvane_common::net::parse_ipv6_text(host)) {
            out.emplace_back(std::string(host), true);
        }
    }
    return out;
}

// The index of `name` when it is a TUN device that `engine` holds and that
// lives only as long as its holder, as wireguard-go makes it; none for
// anything else, such as a persistent TUN someone made, which wireguard-go
// would attach to.
[[nodiscard]] std::optional<int32_t> made_tun_index(const std::string& name, std::int32_t engine) {
    auto r = ip({"-j", "-d", "link", "show", "dev", name});
    if (r.exit_code != 0) return std::nullopt;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) return std::nullopt;
    const auto& link = doc[0];
    const auto index = link.value("ifindex", 0);
    const auto info = link.value("linkinfo", nlohmann::json::object());
    const auto data = info.value("info_data", nlohmann::json::object());
    if (index <= 0 || info.value("info_kind", "") != "tun" || data.value("persist", true)) return std::nullopt;
    const auto held = platform::tun_devices::held_by(engine);
    if (std::none_of(held.begin(), held.end(),
                     [&](const auto& d) { return d.name == name && d.index == unsigned(index); }))
        return std::nullopt;
    return static_cast<int32_t>(index);
}

class TunnelService {
public:
    TunnelService(std::string name, fs::path conf) : name_(std::move(name)), conf_(std::move(conf)) {}

    void run_service() {
        auto handle = scm::register_control_handler(service_name(), [this](uint32_t control, uint32_t, void*) {
            if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
                char byte = 1;
                (void)::write(stop_pipe_[1], &byte, 1);
            }
            return uint32_t{0};
        });
        if (!handle) return;
        handle_ = *handle;
        report(scm::SERVICE_START_PENDING, 0, 0);
        if (auto up = bring_up(); !up) {
            write_error(name_, up.error());
            tear_down();
            report(scm::SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR);
            return;
        }
        report(scm::SERVICE_RUNNING, scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN, 0);
        watch();
        report(scm::SERVICE_STOP_PENDING, 0, 0);
        tear_down();
        report(scm::SERVICE_STOPPED, 0, 0);
    }

    [[nodiscard]] bool open_stop_pipe() { return ::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) == 0; }

    [[nodiscard]] std::string service_name() const { return std::string(kServicePrefix) + name_; }

private:
    void report(uint32_t state, uint32_t accepted, uint32_t exit_code) {
        scm::ServiceStatus s;
        s.current_state = state;
        s.controls_accepted = accepted;
        s.win32_exit_code = exit_code;
        (void)scm::set_service_status(handle_, s);
    }

    [[nodiscard]] bool stop_requested() const {
        pollfd p{stop_pipe_[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    [[nodiscard]] std::expected<void, std::string> bring_up() {
        auto text = read_file(conf_);
        if (!text) return std::unexpected(text.error());
        auto config = parse_config(*text);
        if (!config) return std::unexpected(config.error());
        if (interface_exists(name_)) return std::unexpected(fmt::format("Interface {} already exists", name_));

        std::error_code ec;
        fs::create_directories(kSocketFolder, ec);
        proc::SpawnOptions o;
        o.program = kWireGuardGo;
        o.args = {"-f", name_};
        o.stdin_stream = proc::Stdio::null();
        o.stdout_stream = proc::Stdio::null();
        o.stderr_stream = proc::Stdio::null();
        auto engine = proc::spawn(o);
        if (!engine) return std::unexpected(fmt::format("Unable to start wireguard-go: {}", engine.error().text));
        engine_ = std::move(*engine);
        auto identity = engine_->process().start_identity();
        if (!identity)
            return std::unexpected(fmt::format("Unable to identify wireguard-go: {}", identity.error().text));
        record_.engine_pid = engine_->pid();
        record_.engine_identity = *identity;
        if (auto written = write_record(name_, record_); !written) return written;

        const fs::path socket = fs::path(kSocketFolder) / (name_ + ".sock");
        const auto deadline = std::chrono::steady_clock::now() + kDeviceLimit;
        while (!(interface_exists(name_) && fs::exists(socket, ec))) {
            if (engine_->process().has_exited()) return std::unexpected(std::string("wireguard-go ended at start"));
            if (stop_requested()) return std::unexpected(std::string("Stopped during start"));
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::unexpected(std::string("wireguard-go did not create its device in time"));
            }
            std::this_thread::sleep_for(kPollPause);
        }
        // An interface made since the check above is ours only when
        // wireguard-go made it, not when it attached to one that was there.
        auto index = made_tun_index(name_, engine_->pid());
        if (!index) return std::unexpected(fmt::format("Interface {} already exists", name_));
        record_.interface_index = *index;
        record_.interface_boot = platform::clock::boot_id();
        if (auto written = write_record(name_, record_); !written) return written;

        // The private key goes on standard input, never on a command line.
        auto set = run(kWg, {"setconf", name_, "/dev/stdin"}, config->setconf_text());
        if (set.exit_code != 0) return std::unexpected(fmt::format("wg setconf failed: {}", first_line(set.err)));
        if (config->mtu) {
            auto r = ip({"link", "set", "dev", name_, "mtu", std::to_string(*config->mtu)});
            if (r.exit_code != 0) return std::unexpected(fmt::format("Unable to set MTU: {}", first_line(r.err)));
        }
        for (const auto& address : config->addresses) {
            auto r = ip({address.v6 ? "-6" : "-4", "address", "add", address.text, "dev", name_});
            if (r.exit_code != 0) {
                return std::unexpected(fmt::format("Unable to set address {}: {}", address.text, first_line(r.err)));
            }
        }
        if (auto r = ip({"link", "set", "dev", name_, "up"}); r.exit_code != 0) {
            return std::unexpected(fmt::format("Unable to bring up {}: {}", name_, first_line(r.err)));
        }
        for (const auto& [address, v6] : endpoints(name_)) {
            const char* family = v6 ? "-6" : "-4";
            const std::string host = fmt::format("{}/{}", address, v6 ? 128 : 32);
            // A run killed before its removal may have left its pin, maybe by
            // a path since gone: it goes first, so the path is looked up afresh.
            (void)ip(pin_rule(family, "del", address));
            (void)ip({family, "route", "del", host, "table", kPinTable, "proto", kPinProtocol});
            // What else is there is another's: it stays, and no pin goes over it.
            auto other = ip_routes::read(family, kPinTable, host);
            if (!other) return std::unexpected(fmt::format("Unable to pin endpoint {}: {}", address, other.error()));
            if (!other->empty()) {
                return std::unexpected(
                    fmt::format("Unable to pin endpoint {}: the route {} in table {} is not the tunnel's", address,
                                other->front().text(), kPinTable));
            }
            auto pin = current_path(address, v6, name_);
            if (!pin) continue;
            pin->insert(pin->end(), {"table", kPinTable, "proto", kPinProtocol});
            record_.pins.push_back(*pin);
            if (auto written = write_record(name_, record_); !written) return written;
            std::vector<std::string> args{family, "route", "add"};
            args.insert(args.end(), pin->begin(), pin->end());
            auto r = ip(args);
            if (r.exit_code == 0) r = ip(pin_rule(family, "add", pin->front()));
            if (r.exit_code != 0) {
                return std::unexpected(fmt::format("Unable to pin endpoint {}: {}", address, first_line(r.err)));
            }
        }
        for (const auto& peer : config->peers) {
            for (const auto& allowed : peer.allowed_ips) {
                const char* family = allowed.v6 ? "-6" : "-4";
                auto r = ip({family, "route", "add", allowed.text, "dev", name_});
                if (r.exit_code != 0 && !ip_routes::already_exists(r)) {
                    return std::unexpected(fmt::format("Unable to add route {}: {}", allowed.text, first_line(r.err)));
                }
                // The route counts only when it is the one in force on the
                // tunnel: one already at its key (a prefix listed twice, or
                // that of an address) may stand behind another, and an IPv6
                // route of a lower metric beside ours takes the traffic past
                // the tunnel.
                if (auto held = ip_routes::in_force_on(family, allowed.text, name_); !held) {
                    return std::unexpected(fmt::format("Unable to add route {}: {}", allowed.text, held.error()));
                }
            }
        }
        if (!interface_exists(name_) || engine_->process().has_exited()) {
            return std::unexpected(std::string("wireguard-go ended during start"));
        }
        return {};
    }

    // Until a stop, the end of wireguard-go, or the interface's removal.
    void watch() {
        while (true) {
            pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {engine_->process().pidfd(), POLLIN, 0}};
            const int n = platform::host::retry_on_eintr(
                [&] { return ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kInterfaceCheck).count())); });
            if (n < 0) return;
            if (fds[0].revents & POLLIN) return;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return;
            if (!interface_exists(name_)) return;
        }
    }

    void tear_down() {
        if (engine_) {
            ::kill(engine_->pid(), SIGTERM);
            auto ended = engine_->process().wait_exit_for(
                std::chrono::duration_cast<std::chrono::milliseconds>(kEngineEndLimit));
            if (!ended || !*ended) (void)engine_->terminate();
            (void)engine_->wait();
            // Reaped: its id may now name another process.
            record_.engine_pid = 0;
            record_.engine_identity.clear();
            (void)write_record(name_, record_);
        }
        remove_leftovers(name_);
    }

    std::string name_;
    fs::path conf_;
    int stop_pipe_[2] = {-1, -1};
    scm::StatusHandle handle_;
    std::optional<proc::Child> engine_;
    TunnelRecord record_;
};

// --- the command lines ------------------------------------------------------------

[[nodiscard]] int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

[[nodiscard]] std::expected<std::string, std::string> tunnel_name_of(const fs::path& conf) {
    if (!conf.is_absolute() || conf.extension() != ".conf") {
        return std::unexpected(
            fmt::format("Configuration file must be an absolute path ending in .conf: {}", conf.string()));
    }
    const std::string name = conf.stem().string();
    if (!valid_tunnel_name(name)) return std::unexpected(fmt::format("Invalid tunnel name: {}", name));
    return name;
}

[[nodiscard]] std::optional<scm::ServiceStatus> status_of(const std::string& service) {
    auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
    if (!manager) return std::nullopt;
    auto opened = manager->open_service(service, scm::SERVICE_QUERY_STATUS);
    if (!opened) return std::nullopt;
    auto status = opened->query_status();
    if (!status) return std::nullopt;
    return *status;
}

// Stops the service (bounded; a service that does not stop is ended) and
// deletes it. False when there was none.
[[nodiscard]] bool stop_and_delete(const std::string& service) {
    auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
    if (!manager) return false;
    auto opened = manager->open_service(service, scm::SERVICE_QUERY_STATUS | scm::SERVICE_STOP | scm::DELETE);
    if (!opened) return false;
    auto status = opened->query_status();
    if (status && status->current_state != scm::SERVICE_STOPPED) {
        (void)opened->control(scm::SERVICE_CONTROL_STOP);
        const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        while (true) {
            auto now = opened->query_status();
            if (!now || now->current_state == scm::SERVICE_STOPPED) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                if (now->process_id != 0) ::kill(static_cast<pid_t>(now->process_id), SIGKILL);
                break;
            }
            std::this_thread::sleep_for(kPollPause);
        }
    }
    (void)opened->remove();
    // A service still winding down is deleted by its monitor when it ends.
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (manager->open_service(service, scm::SERVICE_QUERY_STATUS) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

[[nodiscard]] int install(const fs::path& conf) {
    auto name = tunnel_name_of(conf);
    if (!name) return fail(name.error());
    auto text = read_file(conf);
    if (!text) return fail(text.error());
    if (auto config = parse_config(*text); !config) return fail(config.error());

    const std::string service = std::string(kServicePrefix) + *name;
    if (auto status = status_of(service)) {
        if (status->current_state != scm::SERVICE_STOPPED) return fail("Tunnel already installed and running");
        (void)stop_and_delete(service);  // a stopped one left over
        remove_leftovers(*name);
    }
    auto self = proc::current_executable();
    if (!self) return fail(fmt::format("Unable to find this program: {}", self.error().text));
    auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
    if (!manager) return fail(manager.error().text);
    scm::ServiceConfig config;
    config.display_name = fmt::format("WireGuard Tunnel: {}", *name);
    config.start_type = 3;  // demand start
    config.binary_path =
        fmt::format("{} /tunnelservice {}", scm::quote_argument(self->string()), scm::quote_argument(conf.string()));
    auto created =
        manager->create_service(service, config, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS | scm::DELETE);
    if (!created) return fail(created.error().text);
    std::error_code ec;
    fs::remove(error_path(*name), ec);
    if (auto started = created->start({}); !started) {
        (void)created->remove();
        return fail(started.error().text);
    }
    // Bring-up is quick; a failure is reported here with its reason.
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = created->query_status();
        if (status && status->current_state == scm::SERVICE_RUNNING) return 0;
        if (status && status->current_state == scm::SERVICE_STOPPED) {
            auto reason = read_file(error_path(*name));
            (void)created->remove();
            remove_leftovers(*name);
            return fail(fmt::format("Unable to start tunnel: {}", reason ? *reason : "the tunnel service stopped"));
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return 0;
}

[[nodiscard]] int uninstall(const std::string& name) {
    if (!valid_tunnel_name(name)) return fail(fmt::format("Invalid tunnel name: {}", name));
    const bool existed = stop_and_delete(std::string(kServicePrefix) + name);
    remove_leftovers(name);
    if (!existed) return fail("The specified service does not exist as an installed service.");
    return 0;
}

[[nodiscard]] int tunnel_service(const fs::path& conf) {
    auto name = tunnel_name_of(conf);
    if (!name) return fail(name.error());
    TunnelService service(*name, conf);
    if (!service.open_stop_pipe()) return fail("Unable to create the stop channel");
    auto ran = scm::run_dispatcher(service.service_name(), [&](std::vector<std::string>) { service.run_service(); });
    if (!ran) return fail(ran.error().text);
    return 0;
}

[[nodiscard]] int usage() {
    std::fputs(
        "Usage: wireguard /installtunnelservice CONFIG_PATH\n"
        "       wireguard /uninstalltunnelservice TUNNEL_NAME\n",
        stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string_view command = argv[1];
    if (command == "/installtunnelservice") return install(argv[2]);
    if (command == "/uninstalltunnelservice") return uninstall(argv[2]);
    if (command == "/tunnelservice") return tunnel_service(argv[2]);
    return usage();
}
