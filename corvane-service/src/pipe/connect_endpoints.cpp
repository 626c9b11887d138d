#include "pipe/connect_endpoints.hpp"

#include "common_names.hpp"

#include "common/text.hpp"
#include "engines/xray_config.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>

namespace corvane_service::pipe {

namespace {

constexpr uint16_t kWireGuardDefaultPort = 51820;
constexpr uint16_t kOpenVpnDefaultPort = 1194;

// Decimal, an optional leading "+", nothing else.
[[nodiscard]] std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ServerEndpoint wireguard_endpoint(std::string_view config) {
    for (auto line : text::lines(config)) {
        const auto trimmed = text::trim(line);
        if (!text::ascii_lower(trimmed).starts_with("endpoint")) continue;
        const size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos) return {};
        const auto value = text::trim(trimmed.substr(equals + 1));
        const size_t colon = value.rfind(':');
        if (colon == std::string_view::npos) return {};
        ServerEndpoint found;
        found.port = parse_port(text::trim(value.substr(colon + 1)));
        auto host = value.substr(0, colon);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
        found.address = net::resolve_ipv4(host, found.port.value_or(kWireGuardDefaultPort));
        return found;
    }
    return {};
}

ServerEndpoint openvpn_endpoint(std::string_view config) {
    for (auto line : text::lines(config)) {
        const auto trimmed = text::trim(line);
        if (!trimmed.starts_with("remote ") && !trimmed.starts_with("remote\t")) continue;
        const auto words = text::split_white_space(trimmed);
        if (words.size() < 2) return {};
        ServerEndpoint found;
        if (words.size() >= 3) found.port = parse_port(words[2]);
        found.address = net::resolve_ipv4(words[1], found.port.value_or(kOpenVpnDefaultPort));
        return found;
    }
    return {};
}

ServerEndpoint xray_endpoint(std::string_view xray_config_json) {
    ServerEndpoint found;
    if (auto address = engines::xray_config::server_endpoint(xray_config_json)) {
        found.address = net::parse_ipv4_text(*address);
    }
    auto xray = nlohmann::json::parse(xray_config_json, nullptr, false);
    if (xray.is_discarded()) return found;
    const auto* entry = engines::xray_config::first_server(xray);
    if (!entry || !entry->is_object()) return found;
    auto port = entry->find("port");
    if (port != entry->end() && port->is_number_unsigned() && port->get<uint64_t>() < 65536) {
        found.port = static_cast<uint16_t>(port->get<uint64_t>());
    }
    return found;
}

}  // namespace corvane_service::pipe
