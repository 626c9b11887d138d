#include "engines/xray_config_validate.hpp"

#include "common/text.hpp"
#include "engines/config_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace corvane_service::engines::xray_config {

namespace {

using namespace std::string_view_literals;

constexpr std::array kTopLevelKeys = {"log"sv, "inbounds"sv, "outbounds"sv, "routing"sv, "dns"sv, "policy"sv};
constexpr std::array kLogKeys = {"loglevel"sv, "access"sv, "error"sv, "dnslog"sv, "maskaddress"sv};
constexpr std::array kInboundProtocols = {"http"sv, "socks"sv};
constexpr std::array kLoopback = {"127.0.0.1"sv, "::1"sv};
constexpr std::array kOutboundProtocols = {"dns"sv,       "http"sv,      "vless"sv,      "vmess"sv,
                                           "socks"sv,     "trojan"sv,    "freedom"sv,    "loopback"sv,
                                           "blackhole"sv, "wireguard"sv, "shadowsocks"sv};
// Key-log, certificate and key files: the core would read or write them as
// root. The domain-socket transport's settings name a socket file.
constexpr std::array kDenied = {"masterkeylog"sv, "certificatefile"sv, "keyfile"sv, "dssettings"sv};
// The domain-socket transport, by its name and its short name.
constexpr std::array kRefusedNetworks = {"domainsocket"sv, "ds"sv};
// Socket options of a `sockopt` that only a privileged process may set: a
// mark steers the machine's routing and filtering, a transparent socket
// takes traffic meant for others, and custom options set any of them by
// number. The core would set them for the user.
constexpr std::array kRefusedSocketOptions = {"mark"sv, "tproxy"sv, "customsockopt"sv};

template <std::size_t N>
[[nodiscard]] bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::ranges::find(table, value) != table.end();
}

[[nodiscard]] bool listens_on_loopback(const config_check::Tree& inbound) {
    if (!inbound.is_object()) return false;
    auto listen = inbound.find("listen");
    return listen != inbound.end() && listen->is_string() && listed(kLoopback, listen->get<std::string>());
}

// A transport named in `streamSettings.network` that reaches a socket file.
[[nodiscard]] std::expected<void, std::string> check_network(const config_check::Tree& bound, std::string_view kind,
                                                             std::size_t index) {
    if (!bound.is_object()) return {};
    auto stream = bound.find("streamsettings");
    if (stream == bound.end()) return {};
    auto network = config_check::lowered_string_member(*stream, "network");
    if (listed(kRefusedNetworks, network)) {
        return std::unexpected(fmt::format("xray {} {}: network '{}' is not allowed", kind, index, network));
    }
    return {};
}

// One port, as a number: a range or an "env:" form makes the core listen on
// ports nobody chose, and one below 1024 on a port only root may bind.
[[nodiscard]] std::expected<void, std::string> check_port(const config_check::Tree& inbound, std::size_t index) {
    auto port = inbound.find("port");
    if (port == inbound.end() || config_check::is_user_port(*port)) return {};
    return std::unexpected(
        fmt::format("xray inbound {}: port '{}' is not allowed", index, config_check::shown_value(*port)));
}

// An external rule file ("ext:FILE:TAG", also "ext-domain:", "ext-ip:" and
// the like) is read from the core's asset folder joined with FILE: FILE
// must be a bare file name, or it reaches any file on the machine.
[[nodiscard]] bool names_outside_file(std::string_view reference) {
    constexpr std::string_view kPrefix = "ext";
    if (reference.size() <= kPrefix.size() ||
        !text::equal_ignoring_ascii_case(reference.substr(0, kPrefix.size()), kPrefix) ||
        (reference[kPrefix.size()] != ':' && reference[kPrefix.size()] != '-')) {
        return false;
    }
    const auto colon = reference.find(':');
    if (colon == std::string_view::npos) return false;
    auto file = reference.substr(colon + 1);
    file = file.substr(0, file.find(':'));
    return file.find_first_of("/\\") != std::string_view::npos || file.find("..") != std::string_view::npos;
}

// The JSON path of the first string (or key) below `value` that names an
// external file outside the asset folder.
[[nodiscard]] std::optional<std::string> find_outside_file(const config_check::Tree& value, const std::string& path) {
    if (value.is_string()) {
        if (names_outside_file(value.get_ref<const std::string&>())) return path;
        return std::nullopt;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto hit = find_outside_file(value[i], fmt::format("{}[{}]", path, i))) return hit;
        }
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, member] : value.items()) {
        auto child = fmt::format("{}.{}", path, key);
        if (names_outside_file(key)) return child;
        if (auto hit = find_outside_file(member, child)) return hit;
    }
    return std::nullopt;
}

// The JSON path of the first refused option in a `sockopt` anywhere below
// `value`, depth first over sorted keys.
[[nodiscard]] std::optional<std::string> find_refused_socket_option(const config_check::Tree& value,
                                                                    const std::string& path) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto hit = find_refused_socket_option(value[i], fmt::format("{}[{}]", path, i))) return hit;
        }
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, member] : value.items()) {
        auto child = fmt::format("{}.{}", path, key);
        if (key == "sockopt") {
            if (auto hit = config_check::find_forbidden_key(member, kRefusedSocketOptions, child)) return hit;
        }
        if (auto hit = find_refused_socket_option(member, child)) return hit;
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> validate(std::string_view text) {
    auto root = config_check::parse_config(text, "xray");
    if (!root) return std::unexpected(root.error());
    if (auto ok = config_check::allow_keys(*root, kTopLevelKeys, "xray config"); !ok) return ok;

    if (auto log = root->find("log"); log != root->end()) {
        if (auto ok = config_check::allow_keys(*log, kLogKeys, "xray log"); !ok) return ok;
        for (std::string_view member : {"access"sv, "error"sv}) {
            auto found = log->find(member);
            if (found == log->end()) continue;
            if (found->is_string() && (found->get<std::string>().empty() || found->get<std::string>() == "none")) {
                continue;
            }
            return std::unexpected(fmt::format("xray config: log.{} to a file is not allowed", member));
        }
    }

    auto inbounds = config_check::require_array(*root, "inbounds", "xray");
    if (!inbounds) return std::unexpected(inbounds.error());
    for (std::size_t i = 0; i < inbounds->size(); ++i) {
        const auto& inbound = *(*inbounds)[i];
        auto protocol = config_check::lowered_string_member(inbound, "protocol");
        if (!listed(kInboundProtocols, protocol)) {
            return std::unexpected(fmt::format("xray inbound {}: protocol '{}' is not allowed", i, protocol));
        }
        if (!listens_on_loopback(inbound))
            return std::unexpected(fmt::format("xray inbound {} must listen on loopback", i));
        if (auto ok = check_port(inbound, i); !ok) return ok;
        if (auto ok = check_network(inbound, "inbound", i); !ok) return ok;
    }

    auto outbounds = config_check::require_array(*root, "outbounds", "xray");
    if (!outbounds) return std::unexpected(outbounds.error());
    for (std::size_t i = 0; i < outbounds->size(); ++i) {
        auto protocol = config_check::lowered_string_member(*(*outbounds)[i], "protocol");
        if (!listed(kOutboundProtocols, protocol)) {
            return std::unexpected(fmt::format("xray outbound {}: protocol '{}' is not allowed", i, protocol));
        }
        if (auto ok = check_network(*(*outbounds)[i], "outbound", i); !ok) return ok;
    }

    for (std::string_view member : {"routing"sv, "dns"sv}) {
        auto found = root->find(member);
        if (found == root->end()) continue;
        if (auto hit = find_outside_file(*found, fmt::format("xray.{}", member))) {
            return std::unexpected(fmt::format("xray config: '{}' names a file outside the asset folder", *hit));
        }
    }

    if (auto hit = find_refused_socket_option(*root, "xray")) {
        return std::unexpected(fmt::format("xray config: '{}' is not allowed", *hit));
    }
    if (auto hit = config_check::find_forbidden_key(*root, kDenied, "xray")) {
        return std::unexpected(fmt::format("xray config: '{}' is not allowed", *hit));
    }
    return {};
}

}  // namespace corvane_service::engines::xray_config
