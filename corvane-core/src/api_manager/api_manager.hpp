#pragma once
// The application's one way to the back end: the shared HTTP client, the
// list of interchangeable API base URLs with the active one, and the
// fail-over rule that every back-end call runs under.
//
// Copies share the lists, the locks and the client (the VPN manager keeps a
// copy and so sees every switch). Whoever needs both `domains` and `current`
// takes `domains` first; no lock is ever held across a network exchange.

#include "api_manager/async_rw_lock.hpp"
#include "api_manager/core_error.hpp"
#include "api_manager/domain_config.hpp"
#include "api_manager/http_client.hpp"
#include "common/log.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core {

inline constexpr std::string_view kApiManagerLogTarget = "corvane_core::api_manager";

// Failures in a row after which the active domain is retested.
inline constexpr uint32_t FAILOVER_THRESHOLD = 3;
inline constexpr std::string_view kHealthPath = "/v2/user/healthcheck";
inline constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kLoaderTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kWebsiteAnswerTimeout = std::chrono::seconds(3);
inline constexpr std::string_view kDomainConfigFileName = "domain_config.json";

// The four built-in base URLs: "api." under the first base domain, "sync."
// under the fourth, "api." under the second and under the third.
[[nodiscard]] std::vector<std::string> built_in_api_urls();

struct DomainEntry {
    std::string url;
    uint32_t consecutive_failures = 0;

    bool operator==(const DomainEntry&) const = default;
};

class ApiManager {
public:
    struct Limits {
        std::chrono::milliseconds request = kRequestTimeout;
        std::chrono::milliseconds probe = HEALTH_PROBE_TIMEOUT;
        std::chrono::milliseconds loader = kLoaderTimeout;
        std::chrono::milliseconds website = kWebsiteAnswerTimeout;
    };

    // Test seams. The defaults are what the shipped program uses; only
    // tests change them (a loopback transport, shorter limits, a cache
    // path in a temporary folder, a version text).
    struct Options {
        Limits limits;
        std::optional<http::TestTransport> transport;
        // Set: use this cache path (or none) instead of the per-user one.
        std::optional<std::optional<std::filesystem::path>> cache_path;
        std::optional<std::string> app_version;
    };

    // ApiManager::new: the built-in list with the first entry active, the
    // per-user cache path and the shared client. Reads and sends nothing.
    // Ends the program with "Failed to create HTTP client" when the client
    // cannot be built (only a faulty build can cause that).
    [[nodiscard]] static ApiManager create();
    [[nodiscard]] static ApiManager create(Options options);

    // The per-user cache file, or none when the data folder cannot be had.
    [[nodiscard]] static std::optional<std::filesystem::path> default_cache_path();

    const std::optional<std::filesystem::path>& cache_path() const { return cache_path_; }
    const std::shared_ptr<http::Client>& client() const { return client_; }

    [[nodiscard]] asio::awaitable<std::string> current_base_url() const;
    [[nodiscard]] asio::awaitable<void> report_success() const;
    // The base URL on which to repeat the failed call, or "All API domains
    // are unreachable".
    [[nodiscard]] asio::awaitable<std::expected<std::string, CoreError>> report_failure() const;
    [[nodiscard]] asio::awaitable<bool> probe_domain(std::string base_url) const;
    [[nodiscard]] asio::awaitable<std::vector<std::string>> all_domain_urls() const;
    [[nodiscard]] asio::awaitable<std::optional<std::string>> website_url() const;
    [[nodiscard]] asio::awaitable<void> apply_domain_config(const ExternalDomainConfig& config) const;
    [[nodiscard]] static std::vector<DomainEntry> filter_config_domains(const std::vector<std::string>& domains);

    // The start-up task: remote sources, else the cache, else the built-in
    // list; then the health check of the active domain and the website
    // choice. Never fails.
    [[nodiscard]] asio::awaitable<void> load_domain_config() const;
    [[nodiscard]] static asio::awaitable<std::expected<ExternalDomainConfig, std::string>> fetch_domain_config(
        std::shared_ptr<http::Client> client, std::string address);
    [[nodiscard]] static std::optional<ExternalDomainConfig> load_cached_domain_config(
        const std::optional<std::filesystem::path>& cache_path);
    static void save_domain_config(const std::optional<std::filesystem::path>& cache_path,
                                   const ExternalDomainConfig& config);

    // For tests and diagnostics: a copy of the list and the active index.
    [[nodiscard]] asio::awaitable<std::pair<std::vector<DomainEntry>, size_t>> snapshot() const;

private:
    ApiManager() = default;
    [[nodiscard]] std::shared_ptr<http::Client> probe_client(std::chrono::milliseconds limit) const;
    // Makes the entry at `index` active if it still holds `url`, else the
    // entry that holds it now; false (no change) when the URL is gone.
    [[nodiscard]] asio::awaitable<bool> switch_to(size_t index, const std::string& url) const;
    [[nodiscard]] asio::awaitable<void> run_loader() const;
    [[nodiscard]] asio::awaitable<std::optional<ExternalDomainConfig>> fetch_remote_domain_config() const;
    [[nodiscard]] asio::awaitable<void> choose_website_url() const;
    [[nodiscard]] asio::awaitable<void> check_primary_domain() const;

    std::optional<std::filesystem::path> cache_path_;
    std::shared_ptr<AsyncRwLock<std::vector<DomainEntry>>> domains_;
    std::shared_ptr<AsyncRwLock<size_t>> current_;
    std::shared_ptr<AsyncRwLock<std::vector<std::string>>> website_urls_;
    std::shared_ptr<AsyncRwLock<std::optional<std::string>>> website_url_;
    std::shared_ptr<http::Client> client_;
    std::shared_ptr<const Options> options_;
};

// The process-wide manager, built on first use (concurrent first uses wait
// for the one construction) and kept until the process ends.
struct ApiManagerInstance {
    const ApiManager& operator*() const;
    const ApiManager* operator->() const { return &**this; }
};
inline constexpr ApiManagerInstance API_MANAGER{};

// A list of URLs as log lines write it: ["a", "b"].
[[nodiscard]] std::string format_url_list(const std::vector<std::string>& urls);

// The fail-over rule every back-end call runs under. `request` takes a base
// URL and gives an awaitable std::expected<T, CoreError>; it may run twice.
// At most two attempts, one warning and one reported failure per call.
template <typename Request>
auto with_failover(const ApiManager& manager, Request request) -> decltype(request(std::string{})) {
    const std::string base = co_await manager.current_base_url();
    auto first = co_await request(base);
    if (first || !is_network_failure(first.error())) {
        // The domain answered, even if the call itself failed.
        co_await manager.report_success();
        co_return first;
    }
    corvane_common::logging::warn(kApiManagerLogTarget, "Request failed with network error, attempting failover: {}",
                                  first.error().fmt());
    auto next = co_await manager.report_failure();
    if (!next) co_return std::unexpected(std::move(next.error()));
    auto second = co_await request(*next);
    if (second) co_await manager.report_success();
    co_return second;
}

}  // namespace corvane_core
