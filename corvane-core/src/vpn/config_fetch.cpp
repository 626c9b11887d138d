// One server's configuration: the request under the fail-over rule, and the
// connect flow's step around it with the cache and one token refresh.

#include "common/log.hpp"
#include "vpn/manager.hpp"

namespace corvane_core::vpn {

namespace logging = corvane_common::logging;

VpnManager::Result<VpnConfigResponse> VpnManager::fetch_config(std::string server_id, VpnProtocol protocol,
                                                               std::string access_token) const {
    // Each attempt gets its own copies of what it sends.
    auto attempt = [client = api.client(), server_id = std::move(server_id),
                    api_name = std::string(protocol.api_name()),
                    access_token = std::move(access_token)](std::string base_url) {
        return request_config(client, std::move(base_url), server_id, api_name, access_token);
    };
    co_return co_await with_failover(api, attempt);
}

VpnManager::Result<VpnConfigResponse> VpnManager::obtain_config(std::string server_id, VpnProtocol protocol,
                                                                std::string access_token) const {
    const std::string_view api_name = protocol.api_name();
    auto fetched = co_await fetch_config(server_id, protocol, std::move(access_token));
    if (fetched) {
        save_cached_config(api_name, server_id, *fetched, seams->caches);
        co_return fetched;
    }
    if (!fetched.error().is<CoreError::Auth>()) {
        if (!is_backend_unreachable(fetched.error())) co_return fetched;
        logging::warn(kManagerLogTarget, "Config fetch failed (network), trying cache: {}", fetched.error().fmt());
        if (auto cached = load_cached_config(api_name, server_id, seams->caches)) co_return std::move(*cached);
        co_return fetched;
    }

    logging::info(kManagerLogTarget, "VPN config fetch got 401, refreshing token...");
    auto refreshing = co_await refresh_lock->write();
    auto stored = auth::load_tokens(*seams->store);
    if (!stored) co_return std::unexpected(CoreError::Auth{"Not logged in"});
    auto renewed = co_await refresh_with_retry(stored->refresh_token);
    if (!renewed) {
        if (!is_backend_unreachable(renewed.error())) co_return std::unexpected(std::move(renewed.error()));
        logging::warn(kManagerLogTarget, "Token refresh failed (network), trying cache: {}", renewed.error().fmt());
        if (auto cached = load_cached_config(api_name, server_id, seams->caches)) {
            logging::info(kManagerLogTarget, "Using cached config (token refresh failed)");
            co_return std::move(*cached);
        }
        co_return std::unexpected(CoreError::Vpn{"Backend unreachable and no cached config available"});
    }
    auto again = co_await fetch_config(server_id, protocol, renewed->access_token);
    if (again) save_cached_config(api_name, server_id, *again, seams->caches);
    co_return again;
}

}  // namespace corvane_core::vpn
