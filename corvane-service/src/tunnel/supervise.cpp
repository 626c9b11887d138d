// Watching a connected tunnel, and the status snapshot every status answer
// carries.

#include "common/log.hpp"
#include "common/text.hpp"
#include "common_names.hpp"
#include "engines/locate.hpp"
#include "engines/tunnel_aliases.hpp"
#include "exec/command_runner.hpp"
#include "tunnel/netif.hpp"
#include "tunnel/vpn_handler.hpp"

#include <charconv>

namespace corvane_service::tunnel {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
// Checks closer together than this add nothing but load (ticks and every
// GetStatus both run a check).
constexpr auto kSupervisionSpacing = std::chrono::seconds(4);
constexpr uint64_t kWgQueryLimitSeconds = 10;

// Unsigned decimal with an optional leading "+": digits only, no overflow.
[[nodiscard]] std::optional<uint64_t> parse_u64(std::string_view s) {
    // std::from_chars takes no leading "+", so one is stripped here; "++5" still fails.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Parsing stops at the first character that is not a digit, so "12x" would pass as 12 without
    // the check of `end`.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// `wg show <WireGuard alias> transfer`, first peer line: key, received, sent.
[[nodiscard]] std::pair<std::optional<uint64_t>, std::optional<uint64_t>> wg_transfer_counters(
    const exec::CommandRunner& runner, const engines::ServiceFolder& folder) {
    // The lookup can fail, or succeed without finding a wg; both give no counters.
    auto wg = engines::locate_wg(folder);
    if (!wg || !*wg) return {};
    auto run = runner.run_with_timeout(
        exec::Command{(**wg).string(), {"show", std::string(engines::kWireGuardAlias), "transfer"}},
        kWgQueryLimitSeconds);
    if (!run) return {};
    std::string output = text::from_utf8_lossy(run->stdout_bytes);
    auto lines = text::lines(output);
    if (lines.empty()) return {};
    // Split as it stands: an empty last field is still a field.
    std::string_view first = lines.front();
    std::vector<std::string_view> fields;
    // "key<TAB>1200<TAB>" gives three fields, the last one empty: received is then 1200 and sent
    // is none, as each number is parsed on its own.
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

// Runs one check of a connected tunnel. Without a loss reason the tunnel stays as it is; with one
// it is torn down and the handler ends in the error state.
asio::awaitable<void> VpnHandler::supervise() {
    if (state != ipc::ConnectionState::connected) co_return;
    auto now = steady_now();
    // The loss checks keep state between runs: a missing TUN device is only noted the first time
    // and reported by the next check that still misses it, so the spacing also gives the device
    // time to return.
    if (now - last_supervision < kSupervisionSpacing) co_return;
    last_supervision = now;
    if (!protocol) co_return;

    std::optional<std::string> reason;
    switch (*protocol) {
        case ipc::TunnelProtocol::wireguard: reason = wireguard_loss_reason(); break;
        case ipc::TunnelProtocol::openvpn:
            reason = openvpn_loss_reason();
            // The process and its device can both be present while OpenVPN is still retrying, so
            // its own state is asked once those checks find nothing.
            if (!reason) reason = co_await openvpn_reconnect_loss_reason();
            break;
        case ipc::TunnelProtocol::xray: reason = xray_loss_reason(); break;
    }
    if (!reason) co_return;

    logging::warn(kTarget, "Tunnel supervision: {}, tearing the tunnel down", *reason);
    // disconnect() clears both endpoint fields, so they are copied first and put back before the
    // kill switch policy is set again.
    auto ip = endpoint_ip;
    auto port = endpoint_port;
    // With true, a requested kill switch stays up through the teardown; one that was not requested
    // is dropped all the same.
    co_await disconnect(true);
    endpoint_ip = ip;
    endpoint_port = port;
    // A requested kill switch keeps the server reachable for a reconnect.
    guards::kill_switch::transition_policy(kill_switch_facts());
    // Set only after disconnect(), which leaves the state disconnected and the error message
    // empty. Being no longer connected also makes later calls return at once.
    state = ipc::ConnectionState::error;
    error_message = "Connection lost: " + *reason;
}

// Counters are read afresh on each call, and only while connected; disconnect() answers with this
// too, after its state change, so its snapshot carries none.
ipc::ServiceResponse VpnHandler::status() const {
    ipc::VpnServiceStatus snapshot;
    snapshot.state = state;
    snapshot.protocol = protocol;
    snapshot.connected_since = connected_since;
    snapshot.error_message = error_message;
    snapshot.kill_switch_active = kill_switch.is_active();
    if (state == ipc::ConnectionState::connected && protocol) {
        switch (*protocol) {
            case ipc::TunnelProtocol::wireguard:
                if (auto c = netif::query_interface(engines::kWireGuardAlias)) {
                    snapshot.bytes_in = c->in_octets;
                    snapshot.bytes_out = c->out_octets;
                } else {
                    // Without counters from the interface, wg is run instead, which can hold up
                    // the answer for as long as its time limit.
                    std::tie(snapshot.bytes_in, snapshot.bytes_out) = wg_transfer_counters(*runner, service_folder);
                }
                break;
            case ipc::TunnelProtocol::xray:
                if (auto c = netif::query_interface(engines::kXrayTunAlias)) {
                    snapshot.bytes_in = c->in_octets;
                    snapshot.bytes_out = c->out_octets;
                }
                break;
            // No counters are read for OpenVPN, so the byte fields keep their defaults.
            case ipc::TunnelProtocol::openvpn: break;
        }
    }
    return ipc::ServiceResponse::with_status(std::move(snapshot));
}

}  // namespace corvane_service::tunnel
