// The connect flow: server, configuration, engine command, the service's
// connect and the bypass route for the server's own address.

#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/text.hpp"
#include "vpn/local_socks.hpp"
#include "vpn/manager.hpp"
#include "vpn/share_links.hpp"
#include "vpn/singbox.hpp"
#include "vpn/split_tunnel.hpp"
#include "vpn/wireguard_patch.hpp"
#include "vpn/xray.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane_core::vpn {
namespace {

namespace ipc = corvane_common::ipc;
namespace logging = corvane_common::logging;
namespace text = corvane_common::text;

// Used when the link names no port that share_url_port can read. The value ends up in
// EngineCommand::port and so in the manager's port cell; it is not written into the link.
constexpr uint16_t kDefaultShadowsocksPort = 2053;
constexpr std::string_view kShadowsocksScheme = "ss://";
// Refusals the service makes before it touches the tunnel: the previous
// connection is still the one the application knows.
constexpr std::array<std::string_view, 5> kUntouchedPrefixes = {"Rate limited", "VPN is busy", "Authentication failed",
                                                                "Protocol version mismatch", "Invalid message"};

[[nodiscard]] std::string_view log_name(VpnProtocol protocol) {
    switch (protocol) {
        case VpnProtocol::openvpn: return "OpenVPN";
        case VpnProtocol::wireguard: return "WireGuard";
        case VpnProtocol::xray: return "Xray";
        case VpnProtocol::shadowsocks: return "Shadowsocks";
    }
    return "unknown";
}

// A missing address, an empty text and one of white space alone count the same, so step 5 of
// connect treats all three as an address still to be found.
[[nodiscard]] bool blank(const std::optional<std::string>& ip) { return !ip || text::trim(*ip).empty(); }

// The host of a link as an address literal would stand in it.
[[nodiscard]] std::string bare_host(std::string_view host) {
    // The size test comes first because front() and back() need a character, and because a lone
    // "[" must not lose itself as both brackets. "[::1]" becomes "::1", while a plain name passes
    // through unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// Brackets are dropped before the test, since the address parsers take the bare form. Connect uses
// the answer to tell a host that needs no lookup from a name that does.
[[nodiscard]] bool is_address_literal(std::string_view host) {
    const std::string bare = bare_host(host);
    return corvane_common::net::is_ipv4_text(bare) || corvane_common::net::parse_ipv6_text(bare).has_value();
}

// Rust's debug form of an optional text: Some("...") or None.
[[nodiscard]] std::string debug_form(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", text::quoted(*value)) : std::string("None");
}

// What step 10 sends, together with the server's remote port that step 9 records. The port is for
// the manager's own record and is not part of the command.
struct EngineCommand {
    ServiceCommand command;
    uint16_t port = 0;
};

// Turns a document into indented text. dump throws when a string in it is not valid UTF-8; the
// catch makes that an ordinary error, as the rest of the flow returns its failures by value.
[[nodiscard]] std::expected<std::string, CoreError> pretty(const nlohmann::json& document) {
    try {
        return document.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(CoreError::Internal{e.what()});
    }
}

// Joins the two engine documents of an Xray or Shadowsocks tunnel into one command. The proxy
// document comes in as an expected, so callers pass a builder's result straight on and its error
// leaves here before a local port is probed or credentials are drawn.
[[nodiscard]] std::expected<EngineCommand, CoreError> xray_command(std::expected<nlohmann::json, CoreError> proxy,
                                                                   const std::optional<SplitTunnelConfig>& split) {
    nlohmann::json tun = build_singbox_tun_config(split);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    auto binding = pick_local_socks_binding();
    if (!binding) return std::unexpected(std::move(binding.error()));
    // One binding goes into both documents: sing-box must dial the port Xray listens on, with the
    // same user and password. Both this call and the next edit the documents in place, so they
    // must run before pretty copies them into text.
    apply_local_socks(*proxy, tun, *binding);
    pin_server_route(*proxy, tun);
    auto config_json = pretty(tun);
    if (!config_json) return std::unexpected(std::move(config_json.error()));
    auto xray_config_json = pretty(*proxy);
    if (!xray_config_json) return std::unexpected(std::move(xray_config_json.error()));
    // The port stays 0 here because this function never sees the share link; engine_command fills
    // it in for both of its callers.
    return EngineCommand{ipc::command::ConnectXray{std::move(*config_json), std::move(*xray_config_json)}, 0};
}

// Picks the part of the configuration that the protocol needs and fails with a Vpn error when the
// answer lacks it. Each case also works out the remote port, from the configuration itself where
// possible and from the protocol's default otherwise. The split tunnel settings reach only the two
// cases that go through xray_command.
[[nodiscard]] std::expected<EngineCommand, CoreError> engine_command(VpnProtocol protocol,
                                                                     const VpnConfigResponse& config,
                                                                     const Server& server,
                                                                     const std::optional<SplitTunnelConfig>& split) {
    switch (protocol) {
        case VpnProtocol::openvpn: {
            if (!config.ovpn_file) return std::unexpected(CoreError::Vpn{"No OpenVPN config from API"});
            const uint16_t port = openvpn_remote_port(*config.ovpn_file).value_or(kDefaultOpenVpnPort);
            return EngineCommand{ipc::command::ConnectOpenVpn{*config.ovpn_file}, port};
        }
        case VpnProtocol::wireguard: {
            if (!config.conf_file) return std::unexpected(CoreError::Vpn{"No WireGuard config from API"});
            const uint16_t port = wireguard_endpoint_port(*config.conf_file).value_or(kDefaultWireGuardPort);
            // The port above is read from the configuration as received; the patched text exists
            // only inside the command.
            return EngineCommand{ipc::command::ConnectWireGuard{patch_wireguard_config(*config.conf_file, true)}, port};
        }
        case VpnProtocol::xray: {
            if (!config.vless_url) return std::unexpected(CoreError::Vpn{"No VLESS URL from API"});
            auto built = xray_command(build_xray_vless_config(*config.vless_url, server), split);
            // Runs only on success, so an error from the builder or from xray_command is returned
            // as it came.
            if (built) built->port = share_url_port(*config.vless_url, server).value_or(kDefaultVlessPort);
            return built;
        }
        case VpnProtocol::shadowsocks: {
            // The link may arrive in either field. ss_url wins whenever it is present, even if
            // empty; an empty one then fails the scheme test below, as does a vless_url that holds
            // some other kind of link.
            const auto& url = config.ss_url ? config.ss_url : config.vless_url;
            if (!url || url->size() < kShadowsocksScheme.size() || !url->starts_with(kShadowsocksScheme))
                return std::unexpected(CoreError::Vpn{"No Shadowsocks URL from API"});
            auto built = xray_command(build_xray_shadowsocks_config(*url, server), split);
            if (built) built->port = share_url_port(*url, server).value_or(kDefaultShadowsocksPort);
            return built;
        }
    }
    return std::unexpected(CoreError::Internal{"unknown protocol"});
}

// Compares beginnings only, so a refusal such as "VPN is busy" still matches when the service adds
// details after it. A new refusal that leaves the tunnel alone must be added to the table, or
// connect will keep the new request on record after it.
[[nodiscard]] bool leaves_tunnel_untouched(std::string_view refusal) {
    for (auto prefix : kUntouchedPrefixes)
        if (refusal.starts_with(prefix)) return true;
    return false;
}

}  // namespace

// Runs as a coroutine and takes the request by value, so it stays alive across every suspension.
// Steps 1 to 8 only gather and build: a failure there returns with the three cells still
// describing the previous tunnel. From step 9 on the cells name the new request, and each failure
// path has to decide whether that record stands.
VpnManager::Result<void> VpnManager::connect(ConnectRequest request) const {
    // 1. Tokens.
    auto tokens = auth::load_tokens(*seams->store);
    if (!tokens) co_return std::unexpected(CoreError::Auth{"Not logged in"});

    // 2. Server list, fresh or (even empty) from the cache.
    std::vector<Server> servers;
    auto listed = co_await get_servers();
    if (listed) {
        servers = std::move(*listed);
    } else {
        // The cache stands in only for a back end that could not be reached. Any other error, such
        // as an answer that could not be decoded, goes to the caller at once.
        if (!is_backend_unreachable(listed.error())) co_return std::unexpected(std::move(listed.error()));
        logging::warn(kManagerLogTarget, "Server list fetch failed (network), trying cache: {}", listed.error().fmt());
        auto cached = load_servers_cache(seams->caches);
        // With no cache to read, the caller hears why the fetch failed, not that the cache was
        // missing.
        if (!cached) co_return std::unexpected(std::move(listed.error()));
        servers = std::move(*cached);
    }

    // 3. The server.
    std::optional<Server> chosen;
    // The first entry with the requested id wins. It is moved out of the list, which leaves a
    // hollow entry behind; the list is cleared right after the loop and not read again.
    for (auto& entry : servers) {
        if (entry.id == request.server_id) {
            chosen = std::move(entry);
            break;
        }
    }
    servers.clear();
    if (!chosen) {
        // The saved copy counts only if its id is the requested one. A request for "a7" that
        // carries a saved "b2" ends as ServerGone instead of connecting to a different server.
        if (!request.saved_server || request.saved_server->id != request.server_id)
            co_return std::unexpected(CoreError::ServerGone{});
        logging::info(kManagerLogTarget, "Server {} is no longer listed, trying the saved entry",
                      text::escape_controls(request.server_id, text::LineFeeds::escaped));
        chosen = *request.saved_server;
    }
    Server server = std::move(*chosen);

    // 4. Configuration.
    auto config = co_await obtain_config(server.id, request.protocol, tokens->access_token);
    if (!config) co_return std::unexpected(std::move(config.error()));

    // 5. The XHTTP endpoint's address, before the tunnel takes the resolver.
    if (request.protocol == VpnProtocol::xray && config->vless_url) {
        const auto host = vless_url_host(*config->vless_url);
        // A lookup is made only when the chosen entry has no address of its own. The port falls
        // back to the VLESS default because the resolver wants one along with the name.
        if (host && blank(server.ip)) {
            const uint16_t port = share_url_port(*config->vless_url, server).value_or(kDefaultVlessPort);
            auto resolve = seams->resolve;
            // Everything is captured by value, so the lookup owns its resolver, name and port
            // while it runs on the blocking executor. The brackets of an IPv6 literal are removed
            // for the resolver.
            auto lookup = [resolve, name = bare_host(*host), port] { return resolve(name, port); };
            auto found = co_await corvane_common::async::run_blocking(seams->blocking, lookup);
            // A lookup that failed to run is treated like one that found nothing; both end in the
            // warning below.
            const auto addresses = found.value_or(std::vector<platform::resolver::Address>{});
            if (addresses.empty()) {
                logging::warn(kManagerLogTarget, "Could not resolve the XHTTP endpoint {}: {}", *host,
                              "no address found");
            } else if (auto ipv4 = corvane_common::net::first_ipv4_text(addresses)) {
                logging::info(kManagerLogTarget, "XHTTP endpoint {} resolved to {} before the tunnel", *host, *ipv4);
                // Filling in the entry here lets the later steps share one address: the engine
                // command is built from it, step 9 records it and step 11 routes it.
                server.ip = *ipv4;
            } else {
                logging::warn(kManagerLogTarget, "XHTTP endpoint {} has no IPv4 address", *host);
            }
        }
        // A name without an address ends the connect here. A literal may go on with server.ip
        // still blank, as an IPv6 host does when the lookup yields no IPv4 address; step 11 then
        // adds no route.
        if (host && blank(server.ip) && !is_address_literal(*host))
            co_return std::unexpected(CoreError::Vpn{fmt::format("Could not resolve the server address {}", *host)});
    }

    // 6. Gateway, on this thread: the route printer has no limit of its own.
    const std::optional<std::string> gateway = seams->default_gateway ? seams->default_gateway() : std::nullopt;
    logging::info(kManagerLogTarget, "Default gateway: {}", debug_form(gateway));

    // 7. Split tunnelling.
    std::optional<SplitTunnelConfig> split;
    // Settings that are present but not active are dropped here, so the later code sees either a
    // split tunnel in force or none.
    if (request.split_tunnel && request.split_tunnel->is_active()) split = request.split_tunnel;
    if (split) {
        // This only warns. The settings stay in `split`, but engine_command does not pass them on
        // for these two protocols, so the connect itself goes ahead.
        if (request.protocol == VpnProtocol::openvpn || request.protocol == VpnProtocol::wireguard)
            logging::warn(kManagerLogTarget,
                          "Split tunneling requested with {}; only Xray/Shadowsocks support it, ignoring",
                          log_name(request.protocol));
        logging::info(kManagerLogTarget, "Split tunneling {} with {} app(s)", split->mode.display_name(),
                      split_tunnel_path_regexes(*split).size());
    }

    // 8. Engine command.
    auto engine = engine_command(request.protocol, *config, server, split);
    if (!engine) co_return std::unexpected(std::move(engine.error()));

    // 9. Recording, in the one lock order of the three cells.
    std::optional<VpnProtocol> old_protocol;
    std::optional<Server> old_server;
    std::optional<uint16_t> old_port;
    {
        // Each guard lives to the end of the block, so all three cells are held together before
        // any is released. Another flow that takes them in this same order sees the old tunnel or
        // the new one; taking them in a different order could deadlock.
        auto protocol_cell = co_await current_protocol->write();
        old_protocol = std::exchange(*protocol_cell, request.protocol);
        auto server_cell = co_await current_server->write();
        // The entry is copied, not moved, because step 11 still needs its address. exchange hands
        // back the old value for a possible restore after a refusal.
        old_server = std::exchange(*server_cell, server);
        auto port_cell = co_await current_server_port->write();
        old_port = std::exchange(*port_cell, engine->port);
    }

    // 10. Sending.
    const ServiceClient service = service_client();
    // Shared with the sending side so that frame_written can still be read here after the send has
    // failed.
    auto progress = std::make_shared<RequestProgress>();
    auto answer = co_await service.send_with_timeout(std::move(engine->command), progress);
    // No answer at all means the tunnel's state is unknown, unlike a refusal further down. The
    // service is told to disconnect, and the cells keep the new request.
    if (!answer) {
        logging::error(kManagerLogTarget, "Service command failed: {}, sending disconnect to reset state",
                       answer.error().fmt());
        // The service is still inside this connect and serves one client at
        // a time: only the cancel file reaches it before the Disconnect.
        if (progress->frame_written) request_cancel();
        ServiceCommand disconnect = ipc::command::Disconnect{};
        auto reset = co_await service.send_with_timeout(std::move(disconnect));
        (void)reset;  // the connect's own failure is what the caller hears
        co_return std::unexpected(std::move(answer.error()));
    }
    if (!answer->success) {
        std::string refusal = answer->error.value_or("Unknown error");
        logging::error(kManagerLogTarget, "VPN connect failed: {}", refusal);
        // Puts the old values back when the earlier tunnel still stands. If OpenVPN was on record
        // and a WireGuard request meets "VPN is busy", the protocol cell returns to OpenVPN. Each
        // lock is released before the next is taken, so no lock order is at stake here.
        if (leaves_tunnel_untouched(refusal)) {
            {
                auto cell = co_await current_protocol->write();
                *cell = old_protocol;
            }
            {
                auto cell = co_await current_server->write();
                *cell = std::move(old_server);
            }
            {
                auto cell = co_await current_server_port->write();
                *cell = old_port;
            }
        }
        co_return std::unexpected(CoreError::Vpn{std::move(refusal)});
    }

    // 11. Bypass route for the server's own address.
    if (server.ip && !server.ip->empty() && gateway) {
        ServiceCommand route = ipc::command::AddBypassRoutes{{*server.ip}, *gateway};
        auto routed = co_await service.send_with_timeout(std::move(route));
        (void)routed;  // a refused route leaves a working tunnel
    }
    const std::expected<void, CoreError> connected;
    // A default-constructed expected<void> holds success.
    co_return connected;
}

}  // namespace corvane_core::vpn
