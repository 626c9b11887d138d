#include "engines/xray_config_validate.hpp"

#include "engines/config_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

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
// Key-log, certificate and key files: the core would read or write them as root.
constexpr std::array kDenied = {"masterkeylog"sv, "certificatefile"sv, "keyfile"sv};

template <std::size_t N>
[[nodiscard]] bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::ranges::find(table, value) != table.end();
}

[[nodiscard]] bool listens_on_loopback(const config_check::Tree& inbound) {
    if (!inbound.is_object()) return false;
    auto listen = inbound.find("listen");
    return listen != inbound.end() && listen->is_string() && listed(kLoopback, listen->get<std::string>());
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
    }

    auto outbounds = config_check::require_array(*root, "outbounds", "xray");
    if (!outbounds) return std::unexpected(outbounds.error());
    for (std::size_t i = 0; i < outbounds->size(); ++i) {
        auto protocol = config_check::lowered_string_member(*(*outbounds)[i], "protocol");
        if (!listed(kOutboundProtocols, protocol)) {
            return std::unexpected(fmt::format("xray outbound {}: protocol '{}' is not allowed", i, protocol));
        }
    }

    if (auto hit = config_check::find_forbidden_key(*root, kDenied, "xray")) {
        return std::unexpected(fmt::format("xray config: '{}' is not allowed", *hit));
    }
    return {};
}

}  // namespace corvane_service::engines::xray_config
