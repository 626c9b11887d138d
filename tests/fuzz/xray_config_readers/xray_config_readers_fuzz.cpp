// The two single values the service takes out of the Xray document: the
// local SOCKS port and the server's address. A port given is the first
// inbound's integer port; an address given is a dotted-decimal IPv4 text,
// the one written when the entry names one. Both stay the same when the
// document is written again. A host name would be resolved by the system,
// so the address is only asked for where nothing needs resolving.

#include "common/net.hpp"
#include "engines/xray_config.hpp"
#include "support/checks.hpp"

namespace xray_config = corvane_service::engines::xray_config;
namespace net = corvane_common::net;

namespace {

const nlohmann::json* first_inbound(const nlohmann::json& doc) {
    if (!doc.is_object()) return nullptr;
    auto inbounds = doc.find("inbounds");
    if (inbounds == doc.end() || !inbounds->is_array() || inbounds->empty()) return nullptr;
    return &inbounds->front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    const auto* entry = doc.is_discarded() ? nullptr : xray_config::first_server(doc);
    const nlohmann::json* address = nullptr;
    if (entry && entry->is_object()) {
        auto found = entry->find("address");
        if (found != entry->end() && found->is_string()) address = &*found;
    }
    if (!address || net::is_ipv4_text(address->get_ref<const std::string&>())) {
        auto endpoint = xray_config::server_endpoint(text);
        if (address)
            fuzz::require(endpoint == address->get<std::string>(), "a written server address is not the one given");
        else
            fuzz::require(!endpoint, "an address without a server entry holding one");
        if (endpoint) {
            auto parsed = net::parse_ipv4_text(*endpoint);
            fuzz::require(parsed && net::ipv4_text(*parsed) == *endpoint, "the address is no dotted-decimal text",
                          *endpoint);
        }
    }
    if (doc.is_discarded()) return 0;

    const auto port = xray_config::socks_port(doc);
    if (port) {
        const auto* inbound = first_inbound(doc);
        fuzz::require(inbound && inbound->is_object() && inbound->contains("port"), "a port from no first inbound");
        const auto& given = (*inbound)["port"];
        const bool integral = given.is_number_unsigned()
                                  ? (given.get<uint64_t>() & 0xFFFF) == *port
                                  : given.is_number_integer() && given.get<int64_t>() == 0 && *port == 0;
        fuzz::require(integral, "the port is not the first inbound's integer port", given.dump());
    }
    const auto again = nlohmann::json::parse(doc.dump());
    fuzz::require(xray_config::socks_port(again) == port, "the port changes when the document is written again");
    fuzz::require(xray_config::first_server(again) ? entry && *xray_config::first_server(again) == *entry : !entry,
                  "the server entry changes when the document is written again");
    return 0;
}
