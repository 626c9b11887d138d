// Watching a connected tunnel, and the status snapshot every status answer
// carries.

#include "exec/command_runner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engines/locate.hpp"
#include "tunnel/netif.hpp"
#include "platform/if_counters.hpp"
#include "tunnel/vpn_handler.hpp"

#include <charconv>

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
// Checks closer together than this add nothing but load (ticks and every
// GetStatus both run a check).
constexpr auto kSupervisionSpacing = std::chrono::seconds(4);
constexpr std::string_view kWireGuardAlias = "corvane0";
constexpr std::string_view kXrayAlias = "corvane-tun";
constexpr uint64_t kWgQueryLimitSeconds = 10;

// Unsigned decimal with an optional leading "+": digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// `wg show corvane0 transfer`, first peer line: key, received, sent.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> wg_transfer_counters() {
    auto wg = engines::locate_wg();
    if (!wg || !*wg) return {};
    auto run = CommandRunner::run_with_timeout(Command{(**wg).string(), {"show", std::string(kWireGuardAlias), "transfer"}},
                                               kWgQueryLimitSeconds);
    if (!run) return {};
    std::string output = corvane_common::text::from_utf8_lossy(run->stdout);
    auto lines = corvane_common::text::lines(output);
    if (lines.empty()) return {};
    std::string_view first = corvane_common::text::trim(lines.front());
    std::vector<std::string_view> fields;
    while (true) {
        size_t tab = first.find('\t');
        fields.push_back(first.substr(0, tab));
        if (tab == std::string_view::npos) break;
        first.remove_prefix(tab + 1);
    }
    if (fields.size() < 3) return {};
    return {parse_u64(fields[1]), parse_u64(fields[2])};
}

}  // namespace

std::optional<InterfaceCounters> netif::query_interface(std::string_view alias) {
    auto counters = platform::if_counters::query(alias);
    if (!counters) return std::nullopt;
    return InterfaceCounters{counters->in_octets, counters->out_octets};
}

asio::awaitable<void> VpnHandler::supervise() {
    if (state != corvane_common::ipc::ConnectionState::connected) co_return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_supervision < kSupervisionSpacing) co_return;
    last_supervision = now;
    if (!protocol) co_return;

    std::optional<std::string> reason;
    switch (*protocol) {
    case corvane_common::ipc::TunnelProtocol::wireguard: reason = wireguard_loss_reason(); break;
    case corvane_common::ipc::TunnelProtocol::openvpn: reason = openvpn_loss_reason(); break;
    case corvane_common::ipc::TunnelProtocol::xray: reason = xray_loss_reason(); break;
    }
    if (!reason) co_return;

    corvane_common::logging::warn(kTarget, "Tunnel supervision: {}, tearing the tunnel down", *reason);
    auto ip = endpoint_ip;
    auto port = endpoint_port;
    co_await disconnect(true);
    endpoint_ip = ip;
    endpoint_port = port;
    // A requested kill switch keeps the server reachable for a reconnect.
    KillSwitch::transition_policy(*this);
    state = corvane_common::ipc::ConnectionState::error;
    error_message = "Connection lost: " + *reason;
}

corvane_common::ipc::ServiceResponse VpnHandler::status() const {
    corvane_common::ipc::VpnServiceStatus snapshot;
    snapshot.state = state;
    snapshot.protocol = protocol;
    snapshot.connected_since = connected_since;
    snapshot.error_message = error_message;
    snapshot.kill_switch_active = kill_switch.is_active();
    if (state == corvane_common::ipc::ConnectionState::connected && protocol) {
        switch (*protocol) {
        case corvane_common::ipc::TunnelProtocol::wireguard:
            if (auto c = netif::query_interface(kWireGuardAlias)) {
                snapshot.bytes_in = c->in_octets;
                snapshot.bytes_out = c->out_octets;
            } else {
                std::tie(snapshot.bytes_in, snapshot.bytes_out) = wg_transfer_counters();
            }
            break;
        case corvane_common::ipc::TunnelProtocol::xray:
            if (auto c = netif::query_interface(kXrayAlias)) {
                snapshot.bytes_in = c->in_octets;
                snapshot.bytes_out = c->out_octets;
            }
            break;
        case corvane_common::ipc::TunnelProtocol::openvpn: break;
        }
    }
    return corvane_common::ipc::ServiceResponse::with_status(std::move(snapshot));
}
