// The start-up loader of the domain configuration and the start-up checks.

#include "api_manager/api_manager.hpp"

#include "common/text.hpp"
#include "corvane_core/deployment_values.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

namespace corvane_core {
namespace {

constexpr std::string_view kTarget = kApiManagerLogTarget;

std::string shown(std::string_view url) {
    return corvane_common::text::escape_controls(url, corvane_common::text::LineFeeds::escaped);
}

[[nodiscard]] bool is_gist_source(std::string_view address) {
    return address.find(std::string(deployment::kGistApiHost) + "/gists") != std::string_view::npos;
}

// What the loader and its fetch tasks share. Everything runs on one strand,
// so cancellation and completion never race and a wake-up cannot be lost
// (the loader looks at the flags before every wait); the tasks keep this
// alive after the loader has moved on.
struct FetchRace {
    struct Slot {
        bool done = false;
        std::optional<ExternalDomainConfig> document;
        asio::cancellation_signal signal;
    };
    FetchRace(const asio::any_io_executor& executor, size_t count)
        : wake(executor, asio::steady_timer::time_point::max()) {
        for (size_t i = 0; i < count; ++i) slots.push_back(std::make_unique<Slot>());
    }
    std::vector<std::unique_ptr<Slot>> slots;
    asio::steady_timer wake;  // cancelled to wake the loader
};

}  // namespace

asio::awaitable<std::expected<ExternalDomainConfig, std::string>> ApiManager::fetch_domain_config(
    std::shared_ptr<http::Client> client, std::string address) {
    auto answer = co_await client->get(address);
    if (!answer) co_return std::unexpected(fmt::format("Fetch failed: {}", answer.error()));
    if (answer->status < 200 || answer->status > 299) {
        co_return std::unexpected(fmt::format("HTTP {} {}", answer->status,
                                              http::reason_phrase(answer->status).value_or("<unknown status code>")));
    }
    if (!answer->body) co_return std::unexpected(fmt::format("Read failed: {}", answer->body.error()));
    if (is_gist_source(address)) co_return parse_gist_domain_config(*answer->body);
    auto document = decode_external_domain_config(*answer->body);
    if (!document) co_return std::unexpected(fmt::format("Parse failed: {}", document.error()));
    if (!document->domains || document->domains->empty())
        co_return std::unexpected(std::string("No domains in config"));
    co_return std::move(*document);
}

asio::awaitable<void> ApiManager::load_domain_config() const {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_loader(), asio::use_awaitable);
}

asio::awaitable<std::optional<ExternalDomainConfig>> ApiManager::fetch_remote_domain_config() const {
    const auto executor = co_await asio::this_coro::executor;
    auto loader_client = probe_client(options_->limits.loader);
    const std::vector<std::string> sources(deployment::kDomainConfigSources.begin(),
                                           deployment::kDomainConfigSources.end());
    auto race = std::make_shared<FetchRace>(executor, sources.size());
    std::vector<size_t> pending;
    for (size_t i = 0; i < sources.size(); ++i) {
        pending.push_back(i);
        auto on_done = [race, i](std::exception_ptr failure, std::expected<ExternalDomainConfig, std::string> result) {
            auto& slot = *race->slots[i];
            slot.done = true;
            if (!failure && result) slot.document = std::move(*result);
            race->wake.cancel();
        };
        asio::co_spawn(executor, fetch_domain_config(loader_client, sources[i]),
                       asio::bind_cancellation_slot(race->slots[i]->signal.slot(),
                                                    asio::bind_executor(executor, std::move(on_done))));
    }

    std::optional<ExternalDomainConfig> remote;
    while (!pending.empty()) {
        auto it = std::find_if(pending.begin(), pending.end(), [&](size_t i) { return race->slots[i]->done; });
        if (it == pending.end()) {
            asio::error_code woken;
            race->wake.expires_at(asio::steady_timer::time_point::max());
            co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            continue;
        }
        // The finished task leaves; the last one takes its place.
        const size_t finished = *it;
        *it = pending.back();
        pending.pop_back();
        if (race->slots[finished]->document) {
            remote = std::move(race->slots[finished]->document);
            for (size_t i : pending) race->slots[i]->signal.emit(asio::cancellation_type::terminal);
            break;
        }
    }
    co_return remote;
}

asio::awaitable<void> ApiManager::run_loader() const {
    auto remote = co_await fetch_remote_domain_config();
    bool applied = false;
    if (remote) {
        co_await apply_domain_config(*remote);
        // Cached as received, whether or not any domain was accepted.
        save_domain_config(cache_path_, *remote);
        corvane_common::logging::info(kTarget, "Domain config loaded from CDN");
        applied = true;
    } else if (auto cached = load_cached_domain_config(cache_path_)) {
        co_await apply_domain_config(*cached);
        corvane_common::logging::info(kTarget, "Domain config loaded from cache");
        applied = true;
    } else {
        corvane_common::logging::info(kTarget, "Using hardcoded fallback domains");
    }
    if (applied)
        corvane_common::logging::info(kTarget, "Active domains: {}", format_url_list(co_await all_domain_urls()));
    co_await check_primary_domain();
    co_await choose_website_url();
}

asio::awaitable<void> ApiManager::check_primary_domain() const {
    const std::string primary = co_await current_base_url();
    if (co_await probe_domain(primary)) {
        co_await report_success();
        corvane_common::logging::info(kTarget, "Primary domain {} is healthy", shown(primary));
        co_return;
    }
    corvane_common::logging::warn(kTarget, "Primary domain {} unreachable, trying alternatives...", shown(primary));
    std::vector<std::pair<size_t, std::string>> candidates;
    {
        auto domains = co_await domains_->read();
        size_t active;
        {
            auto current = co_await current_->read();
            active = *current;
        }
        for (size_t i = 0; i < domains->size(); ++i) {
            if (i != active) candidates.emplace_back(i, (*domains)[i].url);
        }
    }
    for (const auto& [index, url] : candidates) {
        if (!co_await probe_domain(url)) continue;
        if (co_await switch_to(index, url))
            corvane_common::logging::info(kTarget, "Switched to domain at startup: {}", shown(url));
        co_return;
    }
    corvane_common::logging::error(kTarget, "All domains unreachable at startup");
}

asio::awaitable<void> ApiManager::choose_website_url() const {
    const std::vector<std::string> urls = *(co_await website_urls_->read());
    if (urls.empty()) co_return;
    for (const auto& url : urls) {
        // The shared client with its fixed headers, but no more than the
        // short answer window.
        // Named, not a temporary in the co_await: GCC 12 destroys such
        // braced temporaries twice.
        http::Request head{"HEAD", url, {}, {}, options_->limits.website};
        auto answer = co_await client_->send(std::move(head));
        if (!answer || answer->status >= 500) continue;
        corvane_common::logging::info(kTarget, "Accessible website URL: {}", shown(url));
        auto chosen = co_await website_url_->write();
        *chosen = url;
        co_return;
    }
    corvane_common::logging::warn(kTarget, "No website URL reachable, using first as fallback");
    auto chosen = co_await website_url_->write();
    *chosen = urls.front();
}

}  // namespace corvane_core
