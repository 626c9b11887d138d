/*
 * Builds the manager with its shared cells and outside connections, and interprets errors for its
 * flows. Creating a manager without seams uses the standard ones; tests can pass others. The two
 * error readers are free functions: one extracts a replacement id from an answer body, the other
 * decides whether a cache may stand in.
 */
#include "vpn/manager.hpp"

#include "vpn/blocking_pool.hpp"
#include "vpn/default_gateway.hpp"

#include "auth/json_value.hpp"
#include "common/text_case.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace corvane_core::vpn {
namespace {

// Words of a decoding failure: an answer that arrived but could not be read
// is no sign of an unreachable back end.
constexpr std::array<std::string_view, 4> kDecodeWords = {"parse", "deserializ", "invalid", "expected"};

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// are refused.
[[nodiscard]] bool is_id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

VpnManagerSeams VpnManagerSeams::standard() {
    VpnManagerSeams seams;
    seams.store = &platform::credential_store::user_store();
    seams.caches = CacheEnvironment::current_user();
    seams.default_gateway = [] { return default_ipv4_gateway(); };
    seams.resolve = platform::resolver::resolve;
    seams.blocking = blocking_executor();
    return seams;
}

VpnManager VpnManager::new_state(ApiManager api) { return new_state(std::move(api), VpnManagerSeams::standard()); }

VpnManager VpnManager::new_state(ApiManager api, VpnManagerSeams seams) {
    // The values follow the member order of VpnManager: server, protocol, port, refresh lock. The
    // cells and seams are shared pointers, so copies of a manager work on the same record.
    return VpnManager{
        std::move(api),
        AsyncRwLock<std::optional<Server>>::create(),
        AsyncRwLock<std::optional<VpnProtocol>>::create(),
        AsyncRwLock<std::optional<uint16_t>>::create(),
        AsyncRwLock<std::monostate>::create(),
        std::make_shared<const VpnManagerSeams>(std::move(seams)),
    };
}

ServiceClient VpnManager::service_client() const { return ServiceClient(seams->blocking, seams->service); }

CoreError replacement_from_error_body(std::string_view body) {
    // The depth-limited reader first: a hostile body cannot cost the
    // memory and time a deep nesting takes to build.
    const auto parsed = auth::parse_json_value(body);
    if (!parsed || !parsed->is_object()) return CoreError::ServerGone{};
    const auto& value = *parsed;
    const auto member = value.find("replaced_by");
    if (member == value.end()) return CoreError::ServerGone{};
    std::string id;
    if (member->is_number()) {
        // A number is taken as its JSON text: 42 gives "42", while 1.5 gives "1.5" and fails the
        // character test below because of the point.
        id = member->dump();
    } else if (member->is_string()) {
        id = member->get<std::string>();
    }
    // Catches an empty text and also a member of another type, such as null or a list, for which
    // id was never set.
    if (id.empty()) return CoreError::ServerGone{};
    for (char c : id)
        if (!is_id_character(c)) return CoreError::ServerGone{};
    return CoreError::ServerGone{std::move(id)};
}

bool is_backend_unreachable(const CoreError& error) {
    if (error.is<CoreError::Service>()) return true;
    const auto* network = error.get_if<CoreError::Network>();
    if (network == nullptr) return false;
    // Lowercased so that "Parse error" matches "parse". The stem "deserializ" covers both
    // "deserialize" and "deserialization".
    const std::string lower = corvane_common::text::unicode_lower(network->text);
    for (auto word : kDecodeWords)
        if (lower.find(word) != std::string::npos) return false;
    return true;
}

}  // namespace corvane_core::vpn
