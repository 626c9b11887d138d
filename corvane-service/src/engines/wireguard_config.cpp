#include "engines/wireguard_config.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace corvane_service::engines {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
// Hooks and the routing table, and the mark the tunnel's sockets would
// carry: it steers the machine's routing and filtering, which only a
// privileged process may do, and the tunnel service would set it for the user.
constexpr std::array<std::string_view, 7> kForbiddenKeys = {"preup", "predown",    "postup", "postdown",
                                                            "table", "saveconfig", "fwmark"};
constexpr std::string_view kListenPortKey = "listenport";
// Below it only root may bind; the tunnel service would bind it for the user.
constexpr unsigned kFirstUnprivilegedPort = 1024;
constexpr unsigned kHighestPort = 65535;

// No character outside ASCII lower-cases onto the letters these keys are
// made of, so ASCII lower-casing decides exactly as full lower-casing would.
[[nodiscard]] std::string lower(std::string_view text) { return corvane_common::text::ascii_lower(text); }

[[nodiscard]] std::string join(const std::vector<std::string_view>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

// The AllowedIPs line with each default route split, or none when it holds none.
[[nodiscard]] std::optional<std::string> split_default_routes(std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const auto value = text::trim(line.substr(equals + 1));
    std::vector<std::string_view> items;
    bool replaced = false;
    std::string_view rest = value;
    while (true) {
        const size_t comma = rest.find(',');
        const auto item = text::trim(rest.substr(0, comma));
        if (item == "0.0.0.0/0") {
            items.insert(items.end(), {"0.0.0.0/1", "128.0.0.0/1"});
            replaced = true;
        } else if (item == "::/0") {
            items.insert(items.end(), {"::/1", "8000::/1"});
            replaced = true;
        } else {
            items.push_back(item);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!replaced) return std::nullopt;
    const std::string joined = join(items);
    logging::info(kTarget, "Patched AllowedIPs: {} -> {}", value, joined);
    return "AllowedIPs = " + joined;
}

// A ListenPort value the tunnel may bind for the user: decimal digits only
// (the host tool's reader also takes service names and signs), 0 for a port
// the system picks, or 1024 to 65535. An inline comment is no part of it.
[[nodiscard]] bool user_listen_port(std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    auto value = line.substr(equals + 1);
    value = text::trim(value.substr(0, value.find('#')));
    if (value.empty()) return false;
    unsigned port = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > kHighestPort) return false;
    }
    return port == 0 || port >= kFirstUnprivilegedPort;
}

}  // namespace

std::expected<std::string, std::string> wireguard_config::sanitize(std::string_view config) {
    const auto lines = text::lines(config);
    for (auto line : lines) {
        const auto trimmed = text::trim(line);
        if (trimmed.empty() || trimmed.starts_with('#') || trimmed.starts_with(';')) continue;
        const auto key = text::trim(trimmed.substr(0, trimmed.find('=')));
        for (auto forbidden : kForbiddenKeys) {
            if (lower(key) == forbidden) {
                return std::unexpected(fmt::format("WireGuard config contains forbidden directive: '{}'", key));
            }
        }
        if (lower(key) == kListenPortKey && !user_listen_port(trimmed)) {
            // The refusal names the whole line, and an answer is UTF-8.
            return std::unexpected(
                fmt::format("WireGuard config contains forbidden directive: '{}'", text::from_utf8_lossy(trimmed)));
        }
    }
    std::string out;
    for (auto line : lines) {
        std::optional<std::string> patched;
        if (lower(text::trim(line)).starts_with("allowedips")) patched = split_default_routes(line);
        out += patched ? std::string_view(*patched) : line;
        out += '\n';
    }
    return out;
}

}  // namespace corvane_service::engines
