#include "vpn/xray.hpp"

#include "common/text.hpp"
#include "vpn/local_socks.hpp"
#include "vpn/share_links.hpp"

namespace corvane_core::vpn {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultFingerprint = "chrome";
constexpr std::string_view kDefaultNetwork = "tcp";
constexpr std::string_view kDefaultXhttpMode = "auto";

// Until the local SOCKS binding replaces port and authentication.
[[nodiscard]] json socks_inbound() {
    return {
        {"tag", "socks-in"},
        {"listen", "127.0.0.1"},
        {"port", kDefaultSocksPort},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
    };
}

[[nodiscard]] json document(json outbound) {
    return {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", json::array({socks_inbound()})},
        {"outbounds", json::array({std::move(outbound)})},
    };
}

[[nodiscard]] json alpn_list(std::string_view alpn) {
    json list = json::array();
    while (true) {
        const size_t comma = alpn.find(',');
        std::string_view piece = corvane_common::text::trim(alpn.substr(0, comma));
        if (!piece.empty()) list.push_back(std::string(piece));
        if (comma == std::string_view::npos) return list;
        alpn.remove_prefix(comma + 1);
    }
}

[[nodiscard]] json stream_settings(const VlessLink& link) {
    const std::string fingerprint = link.fingerprint.empty() ? std::string(kDefaultFingerprint) : link.fingerprint;
    json stream = {{"network", link.network.empty() ? std::string(kDefaultNetwork) : link.network}};
    if (link.security == "tls") {
        stream["security"] = "tls";
        json tls = {{"serverName", link.sni}, {"fingerprint", fingerprint}};
        if (!link.alpn.empty()) tls["alpn"] = alpn_list(link.alpn);
        stream["tlsSettings"] = std::move(tls);
    } else if (link.security == "reality") {
        stream["security"] = "reality";
        stream["realitySettings"] = {
            {"serverName", link.sni},
            {"fingerprint", fingerprint},
            {"publicKey", link.public_key},
            {"shortId", link.short_id},
            {"spiderX", ""},
        };
    } else {
        stream["security"] = "none";
    }
    if (link.network == "grpc") {
        stream["grpcSettings"] = {{"serviceName", link.service_name}};
    } else if (link.network == "ws") {
        json ws = {{"path", link.path}};
        if (!link.host.empty()) ws["headers"] = {{"Host", link.host}};
        stream["wsSettings"] = std::move(ws);
    } else if (link.network == "xhttp") {
        stream["xhttpSettings"] = {
            {"path", link.path},
            {"mode", link.mode.empty() ? std::string(kDefaultXhttpMode) : link.mode},
            {"host", !link.host.empty() ? link.host : link.sni},
        };
    }
    return stream;
}

}  // namespace

std::expected<json, CoreError> build_xray_vless_config(std::string_view url, const Server& server) {
    auto link = parse_vless_url(url, server);
    if (!link) return std::unexpected(std::move(link.error()));
    json user = {{"id", link->uuid}, {"encryption", "none"}};
    if (!link->flow.empty()) user["flow"] = link->flow;
    json vnext = {{"address", link->address}, {"port", link->port}, {"users", json::array({std::move(user)})}};
    return document({
        {"tag", "proxy"},
        {"protocol", "vless"},
        {"settings", {{"vnext", json::array({std::move(vnext)})}}},
        {"streamSettings", stream_settings(*link)},
    });
}

std::expected<json, CoreError> build_xray_shadowsocks_config(std::string_view url, const Server& server) {
    auto link = parse_shadowsocks_url(url, server);
    if (!link) return std::unexpected(std::move(link.error()));
    json entry = {{"address", link->address},
                  {"port", link->port},
                  {"method", link->method},
                  {"password", link->password},
                  {"level", 0}};
    return document({
        {"tag", "proxy"},
        {"protocol", "shadowsocks"},
        {"settings", {{"servers", json::array({std::move(entry)})}}},
        {"streamSettings", {{"network", "tcp"}}},
    });
}

}  // namespace corvane_core::vpn
