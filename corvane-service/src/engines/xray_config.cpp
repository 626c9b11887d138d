/*
 * Finds the local port and the server address in an Xray document, checking each level's type
 * before looking inside it, so a wrong shape on the way gives none. server_endpoint parses the
 * text itself, takes the entry first_server finds and returns IPv4 text, asking the resolver only
 * for a host name.
 */
#include "engines/xray_config.hpp"

#include "common_names.hpp"

#include "common/net.hpp"
#include "platform/resolver.hpp"

namespace corvane_service::engines {

namespace {

constexpr uint16_t kDefaultServerPort = 443;

// A JSON number written as a non-negative integer, cut to its low 16 bits.
// The reader keeps "-0" as a signed zero: it is the integer 0 all the same.
[[nodiscard]] std::optional<uint16_t> low_16_bits(const nlohmann::json& value) {
    // 65979 is 0x101BB and comes out as 443. A string or a float such as 443.0 fails both tests
    // and gives none.
    if (value.is_number_unsigned()) return static_cast<uint16_t>(value.get<uint64_t>() & 0xFFFF);
    if (value.is_number_integer() && value.get<int64_t>() == 0) return 0;
    return std::nullopt;
}

[[nodiscard]] const nlohmann::json* first_of_array(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array() || it->empty()) return nullptr;
    return &it->front();
}

}  // namespace

std::optional<uint16_t> xray_config::socks_port(const nlohmann::json& xray) {
    if (!xray.is_object()) return std::nullopt;
    const auto* inbound = first_of_array(xray, "inbounds");
    if (!inbound || !inbound->is_object()) return std::nullopt;
    auto port = inbound->find("port");
    if (port == inbound->end()) return std::nullopt;
    return low_16_bits(*port);
}

// The result points into `xray` and is valid only while that document lives unchanged.
const nlohmann::json* xray_config::first_server(const nlohmann::json& xray) {
    if (!xray.is_object()) return nullptr;
    const auto* outbound = first_of_array(xray, "outbounds");
    if (!outbound || !outbound->is_object()) return nullptr;
    auto settings = outbound->find("settings");
    if (settings == outbound->end() || !settings->is_object()) return nullptr;
    // A first `vnext` entry of the wrong type is still returned, without trying `servers`, so
    // callers check it.
    if (const auto* entry = first_of_array(*settings, "vnext")) return entry;
    return first_of_array(*settings, "servers");
}

std::optional<std::string> xray_config::server_endpoint(std::string_view xray_text) {
    // With exceptions off, malformed text gives a discarded value.
    auto xray = nlohmann::json::parse(xray_text, nullptr, false);
    if (xray.is_discarded()) return std::nullopt;
    const auto* entry = first_server(xray);
    if (!entry || !entry->is_object()) return std::nullopt;
    auto address = entry->find("address");
    if (address == entry->end() || !address->is_string()) return std::nullopt;
    const auto& text = address->get_ref<const std::string&>();
    if (net::is_ipv4_text(text)) return text;
    uint16_t port = kDefaultServerPort;
    // A port in quotes or below zero counts as absent and leaves 443.
    if (auto p = entry->find("port"); p != entry->end()) port = low_16_bits(*p).value_or(kDefaultServerPort);
    return net::first_ipv4_text(platform::resolver::resolve(text, port));
}

}  // namespace corvane_service::engines
