/*
 * Keeps the list of API base URLs and moves to another one when the current one keeps failing.
 * Callers take current_base_url and report how the request went: a success clears the failure
 * count, and a count that reaches FAILOVER_THRESHOLD leads to a retest and then to probes of the
 * other entries. A downloaded configuration can replace the list once its entries have passed the
 * domain check. The state sits behind async locks, and code that needs both domains_ and current_
 * takes domains_ first, an order that new code must keep to avoid deadlock. No lock is held during
 * a probe, so switch_to checks the list again.
 */
#include "api_manager/api_manager.hpp"

#include "api_manager/app_config.hpp"
#include "api_manager/domain_lists.hpp"
#include "common/text.hpp"
#include "corvane_core/deployment_values.hpp"
#include "platform/known_folders.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace corvane_core {
namespace {

constexpr std::string_view kTarget = kApiManagerLogTarget;
constexpr std::string_view kPlatformWord = "windows";  // the back end's contract, whatever the host

// Outside text (a URL from a downloaded configuration) goes into a log line
// without its control characters, so it cannot forge lines.
std::string shown(std::string_view url) {
    return corvane_common::text::escape_controls(url, corvane_common::text::LineFeeds::escaped);
}

}  // namespace

std::vector<std::string> built_in_api_urls() {
    return {deployment::kBuiltInApiUrls.begin(), deployment::kBuiltInApiUrls.end()};
}

// Prints ["a", "b"], or [] for an empty list. quoted also escapes control characters, so URLs from
// a configuration cannot break the log line.
std::string format_url_list(const std::vector<std::string>& urls) {
    std::string out = "[";
    for (size_t i = 0; i < urls.size(); ++i) {
        if (i > 0) out += ", ";
        out += corvane_common::text::quoted(urls[i]);
    }
    out += ']';
    return out;
}

std::optional<std::filesystem::path> ApiManager::default_cache_path() {
    auto folder = platform::known_folders::roaming_app_data();
    if (!folder) return std::nullopt;
    return *folder / kAppDataFolderName / kDomainConfigFileName;
}

ApiManager ApiManager::create() { return create(Options{}); }

ApiManager ApiManager::create(Options options) {
    ApiManager m;
    // A path from the options wins. Otherwise the default applies, which has no value when the
    // roaming folder is unknown.
    m.cache_path_ = options.cache_path ? *options.cache_path : default_cache_path();
    std::vector<DomainEntry> entries;
    // The order matters: index 0 is current at the start, and report_failure probes the others in
    // list order.
    for (auto& url : built_in_api_urls()) entries.push_back({url, 0});
    m.domains_ = AsyncRwLock<std::vector<DomainEntry>>::create(std::move(entries));
    m.current_ = AsyncRwLock<size_t>::create(0);
    m.website_urls_ = AsyncRwLock<std::vector<std::string>>::create();
    m.website_url_ = AsyncRwLock<std::optional<std::string>>::create();

    const std::string version = options.app_version ? *options.app_version : app_version();
    http::ClientConfig config;
    config.timeout = options.limits.request;
    config.user_agent = fmt::format("Corvane-Desktop/{} ({})", version, kPlatformWord);
    config.default_headers = {
        {"X-Client-Caps", "xhttp"},
        {"X-App-Version", version},
        {"X-App-Platform", std::string(kPlatformWord)},
    };
    auto client = http::Client::create(std::move(config), options.transport);
    // No request can be made without a client, so the process ends here. The text also goes
    // straight to standard error, where the log filter cannot hold it back.
    if (!client) {
        corvane_common::logging::error(kTarget, "Failed to create HTTP client: {}", client.error());
        std::fprintf(stderr, "Failed to create HTTP client: %s\n", client.error().c_str());
        std::abort();
    }
    m.client_ = std::move(*client);
    // Moved only now, because the version, the time limit and the transport are read from options
    // above.
    m.options_ = std::make_shared<const Options>(std::move(options));
    return m;
}

// The instance is built on first use, and the language guarantees that this happens once even if
// several threads arrive together.
const ApiManager& ApiManagerInstance::operator*() const {
    // Never destroyed: the process ends with it, and no request still in
    // flight at exit can complete onto a runtime that is already gone.
    static const ApiManager* const instance = new ApiManager(ApiManager::create());
    return *instance;
}

// Both locks are held together, so the index belongs to the list it is used on. The URL is
// returned as a copy and stays valid after they are released.
asio::awaitable<std::string> ApiManager::current_base_url() const {
    auto domains = co_await domains_->read();
    auto current = co_await current_->read();
    co_return (*domains)[*current].url;
}

// The count lives in the list entry, so the list needs the write lock while the index is just
// read. Because of this reset, only failures in a row add up to the threshold.
asio::awaitable<void> ApiManager::report_success() const {
    auto domains = co_await domains_->write();
    auto current = co_await current_->read();
    (*domains)[*current].consecutive_failures = 0;
}

asio::awaitable<std::vector<std::string>> ApiManager::all_domain_urls() const {
    auto domains = co_await domains_->read();
    std::vector<std::string> urls;
    for (const auto& e : *domains) urls.push_back(e.url);
    co_return urls;
}

asio::awaitable<std::optional<std::string>> ApiManager::website_url() const {
    auto chosen = co_await website_url_->read();
    co_return *chosen;
}

asio::awaitable<std::pair<std::vector<DomainEntry>, size_t>> ApiManager::snapshot() const {
    auto domains = co_await domains_->read();
    auto current = co_await current_->read();
    co_return std::pair{*domains, *current};
}

std::shared_ptr<http::Client> ApiManager::probe_client(std::chrono::milliseconds limit) const {
    // None of the fixed headers: the probe and the loader are not API calls.
    http::ClientConfig config;
    config.timeout = limit;
    auto client = http::Client::create(std::move(config), options_->transport);
    // If no separate client can be made, the probe runs on the ordinary one, with that client's
    // headers and time limit.
    return client ? std::move(*client) : client_;
}

asio::awaitable<bool> ApiManager::probe_domain(std::string base_url) const {
    auto client = probe_client(options_->limits.probe);
    auto answer = co_await client->head(base_url + std::string(kHealthPath));
    if (!answer) co_return false;
    // A 401 counts as reachable, since the server did answer and just asks for credentials. So 204
    // and 401 pass, while 404 and 503 fail.
    co_return (answer->status >= 200 && answer->status <= 299) || answer->status == 401;
}

asio::awaitable<bool> ApiManager::switch_to(size_t index, const std::string& url) const {
    auto domains = co_await domains_->write();
    auto current = co_await current_->write();
    // The list may have been replaced while the probes ran.
    if (index >= domains->size() || (*domains)[index].url != url) {
        // The URL identifies the candidate, not its position. If it was at 2 and a new list has it
        // at 0, the switch goes to 0. The list's size stands for "not found", and then the current
        // domain stays as it is.
        index = domains->size();
        for (size_t i = 0; i < domains->size(); ++i) {
            if ((*domains)[i].url == url) {
                index = i;
                break;
            }
        }
        if (index == domains->size()) co_return false;
    }
    *current = index;
    (*domains)[index].consecutive_failures = 0;
    co_return true;
}

asio::awaitable<std::expected<std::string, CoreError>> ApiManager::report_failure() const {
    std::string url;
    {
        // Both locks end with this block, before the probe below, so other callers need not wait
        // for the network.
        auto domains = co_await domains_->write();
        auto current = co_await current_->write();
        auto& entry = (*domains)[*current];
        // Stops at the maximum, because wrapping round to 0 would put the domain back below the
        // threshold.
        if (entry.consecutive_failures < UINT32_MAX) ++entry.consecutive_failures;
        corvane_common::logging::warn(kTarget, "Domain {} failed ({} consecutive failures)", shown(entry.url),
                                      entry.consecutive_failures);
        // Below the threshold the caller gets the same URL back for its next try, without a probe.
        if (entry.consecutive_failures < FAILOVER_THRESHOLD) co_return entry.url;
        url = entry.url;
    }

    // The retest tells a failed request from an unreachable domain: if the health path answers,
    // counting starts again and no other domain is tried.
    if (co_await probe_domain(url)) {
        corvane_common::logging::info(kTarget, "Domain {} passed confirmation retest, not switching", shown(url));
        auto domains = co_await domains_->write();
        auto current = co_await current_->read();
        (*domains)[*current].consecutive_failures = 0;
        co_return url;
    }

    // A copy, because the list may change while the probes run. Index and URL stay paired for
    // switch_to.
    std::vector<std::pair<size_t, std::string>> candidates;
    {
        auto domains = co_await domains_->read();
        auto current = co_await current_->read();
        for (size_t i = 0; i < domains->size(); ++i) {
            if (i != *current) candidates.emplace_back(i, (*domains)[i].url);
        }
    }
    // Probed one after the other, so the first that answers wins and the rest are not asked.
    for (const auto& [index, candidate] : candidates) {
        if (!co_await probe_domain(candidate)) continue;
        // False means that the list no longer holds this URL. Nothing is switched or logged then,
        // but the caller still gets the URL that has just answered.
        if (co_await switch_to(index, candidate))
            corvane_common::logging::info(kTarget, "Switched to domain: {}", shown(candidate));
        co_return candidate;
    }
    // The current domain and its count are unchanged, so the next reported failure is past the
    // threshold too and starts another round at once.
    co_return std::unexpected(CoreError::Network{"All API domains are unreachable"});
}

std::vector<DomainEntry> ApiManager::filter_config_domains(const std::vector<std::string>& domains) {
    std::vector<DomainEntry> accepted;
    for (const auto& text : domains) {
        std::string url;
        if (text.starts_with("https://")) {
            url = text;
        } else if (text.starts_with("http://")) {
            corvane_common::logging::warn(kTarget, "Rejecting non-HTTPS domain from config: {}", shown(text));
            continue;
        } else {
            url = "https://" + text;
        }
        // Checked after the scheme is added, so the test sees exactly the URL that would be
        // stored.
        if (!url_in_domains(url, OWN_BASE_DOMAINS)) {
            corvane_common::logging::warn(kTarget, "Rejecting domain outside Corvane's own domains: {}", shown(url));
            continue;
        }
        accepted.push_back({std::move(url), 0});
    }
    return accepted;
}

asio::awaitable<void> ApiManager::apply_domain_config(const ExternalDomainConfig& config) const {
    if (config.domains && !config.domains->empty()) {
        auto accepted = filter_config_domains(*config.domains);
        // An empty list must not be stored, because current_base_url and report_failure index it
        // without a check.
        if (accepted.empty()) {
            corvane_common::logging::warn(kTarget, "All domains from config were rejected, keeping defaults");
        } else {
            // Collected before the move below, which takes the entries out of accepted.
            std::vector<std::string> urls;
            for (const auto& e : accepted) urls.push_back(e.url);
            corvane_common::logging::info(kTarget, "Loaded {} domains from config: {}", accepted.size(),
                                          format_url_list(urls));
            // This lock is held until the index is 0 again. Otherwise a reader could pair the new
            // list with the old index, such as 4 with a list of two entries.
            auto domains = co_await domains_->write();
            *domains = std::move(accepted);
            auto current = co_await current_->write();
            *current = 0;
        }
    }
    if (config.website_urls) {
        std::vector<std::string> kept;
        for (const auto& url : *config.website_urls) {
            if (url_in_domains(url, OWN_BASE_DOMAINS)) {
                kept.push_back(url);
            } else {
                corvane_common::logging::warn(kTarget, "Rejecting website URL outside Corvane's own domains: {}",
                                              shown(url));
            }
        }
        corvane_common::logging::info(kTarget, "Loaded {} website URLs from config", kept.size());
        // Unlike the domains, an empty result is stored here: if every given URL was refused, the
        // earlier website URLs are cleared.
        auto website_urls = co_await website_urls_->write();
        *website_urls = std::move(kept);
    }
}

}  // namespace corvane_core
