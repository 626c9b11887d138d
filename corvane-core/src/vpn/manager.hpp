#pragma once
// The application's one VPN manager: its copy of the API manager and the
// cells that record the tunnel it last asked the service for, and how its
// flows read an error.

#include "api_manager/api_manager.hpp"
#include "api_manager/async_rw_lock.hpp"
#include "api_manager/core_error.hpp"
#include "api_manager/http_client.hpp"
#include "auth/token_store.hpp"
#include "platform/resolver.hpp"
#include "vpn/cert_cache.hpp"
#include "vpn/connect_request.hpp"
#include "vpn/server.hpp"
#include "vpn/service_client.hpp"
#include "vpn/vpn_config_response.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_core::vpn {

inline constexpr std::string_view kManagerLogTarget = "corvane_core::vpn::manager";

// A cell behind an asynchronous mutex: the lock is only ever taken for
// writing, so one holder at a time, waiters in arrival order. Copies share
// the cell.
template <typename T>
using SharedCell = std::shared_ptr<AsyncRwLock<T>>;

inline constexpr int kTokenRefreshAttempts = 3;
inline constexpr std::string_view kServersPath = "/v2/certificates/available-servers";
inline constexpr std::string_view kConfigPath = "/v2/certificates/mobile";
inline constexpr std::string_view kReplacementsPath = "/v2/certificates/server-replacements";

// What the manager reaches outside itself. The defaults (`standard()`) are
// the shipped program's; tests bring their own store, caches, pipe, route
// tool, resolver and a shorter pause between token refreshes.
struct VpnManagerSeams {
    auth::CredentialStore* store = nullptr;
    CacheEnvironment caches;
    ServiceClientOptions service;
    std::function<std::optional<std::string>()> default_gateway;
    std::function<std::vector<platform::resolver::Address>(const std::string& host, uint16_t port)> resolve;
    asio::any_io_executor blocking;
    // The pause before refresh attempt n is 2^(n-2) of this unit; the log
    // lines name the shipped pauses, "1s" and "2s".
    std::chrono::milliseconds refresh_pause_unit{1000};

    [[nodiscard]] static VpnManagerSeams standard();
};

struct VpnManager {
    ApiManager api;
    // Set together by a connect, cleared together by the flows that forget
    // the tunnel.
    SharedCell<std::optional<Server>> current_server;
    SharedCell<std::optional<VpnProtocol>> current_protocol;
    SharedCell<std::optional<uint16_t>> current_server_port;
    // Held while the sign-in tokens are refreshed: one refresh at a time.
    SharedCell<std::monostate> refresh_lock;

    std::shared_ptr<const VpnManagerSeams> seams;

    [[nodiscard]] static VpnManager new_state(ApiManager api);
    [[nodiscard]] static VpnManager new_state(ApiManager api, VpnManagerSeams seams);

    template <class T>
    using Result = asio::awaitable<std::expected<T, CoreError>>;
    using Client = std::shared_ptr<http::Client>;

    // Single requests: one exchange with `base_url`, no retry or cache.
    [[nodiscard]] static Result<std::vector<Server>> fetch_servers(Client client, std::string base_url,
                                                                   std::string access_token, bool expire_on_401);
    [[nodiscard]] static Result<VpnConfigResponse> request_config(Client client, std::string base_url,
                                                                  std::string server_id, std::string api_name,
                                                                  std::string access_token);
    [[nodiscard]] static Result<nlohmann::json> fetch_server_replacements(Client client, std::string base_url);

    // The catalogue: fail-over, one token refresh on an expired token, the
    // cache written on success and read while the back end is unreachable.
    [[nodiscard]] Result<std::vector<Server>> get_servers() const;
    // Up to three refreshes while the back end cannot be reached.
    [[nodiscard]] Result<auth::AuthTokens> refresh_with_retry(std::string refresh_token) const;

    // One server's configuration under the fail-over rule.
    [[nodiscard]] Result<VpnConfigResponse> fetch_config(std::string server_id, VpnProtocol protocol,
                                                         std::string access_token) const;
    // The same with the configuration cache and one token refresh.
    [[nodiscard]] Result<VpnConfigResponse> obtain_config(std::string server_id, VpnProtocol protocol,
                                                          std::string access_token) const;

    // One tunnel from the request: server, configuration, engine command,
    // the service's connect and the bypass route for the server.
    [[nodiscard]] Result<void> connect(ConnectRequest request) const;

    [[nodiscard]] ServiceClient service_client() const;
};

// The strict reading of a configuration answer body: an object of the five
// keys (unknown ones skipped, none twice) or an array of exactly five.
// The failure is the HTTP client's decode text.
[[nodiscard]] std::expected<VpnConfigResponse, std::string> decode_vpn_config(std::string_view body);
[[nodiscard]] std::expected<VpnConfigResponse, std::string> read_json_vpn_config(http::Response answer);

// The answer body of a gone server: ServerGone with the id in
// "replaced_by" when that is a number or a text of ASCII letters, digits,
// "-" and "_"; ServerGone without one otherwise.
[[nodiscard]] CoreError replacement_from_error_body(std::string_view body);

// Whether the back end could not be reached, so that a cache may stand in:
// every service error, and a network error that does not name a decoding
// fault.
[[nodiscard]] bool is_backend_unreachable(const CoreError& error);

}  // namespace corvane_core::vpn
