#include "api_manager/app_config.hpp"
#include "api_manager/domain_lists.hpp"
#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/json_answer.hpp"
#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

namespace corvane_lib::commands {
namespace {

using corvane_core::CoreError;
using corvane_core::auth::AuthClient;

constexpr std::string_view kEventsPlatform = "windows";

[[nodiscard]] std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

Task get_app_config(const Context& context, const Invocation&) {
    const std::string base = co_await context.api().current_base_url();
    nlohmann::ordered_json config;
    config["version"] = corvane_core::app_version();
    config["api_base"] = base;
    co_return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task get_api_base_url(const Context& context, const Invocation&) {
    co_return json_string(co_await context.api().current_base_url());
}

Task get_website_url(const Context& context, const Invocation&) {
    const corvane_core::ApiManager& api = context.api();
    if (auto website = co_await api.website_url()) co_return json_string(*website);
    std::string derived = co_await api.current_base_url();
    replace_all(derived, "https://api.", "https://");
    replace_all(derived, "https://sync.", "https://");
    co_return json_string(derived);
}

Task open_url(const Context& context, const Invocation& invocation) {
    auto url = take_text(invocation, "url");
    if (!url) co_return std::unexpected(std::move(url.error()));
    const auto allowed = corvane_core::validate_open_url(*url);
    if (!allowed) {
        corvane_common::logging::warn(kCommandsLogTarget, "Refusing to open a link outside the allowed sites: {}",
                                      corvane_common::text::escape_controls(*url, corvane_common::text::LineFeeds::escaped));
        co_return std::unexpected(CoreError(CoreError::Internal{"This link can't be opened"}).fmt());
    }
    // Starting the browser blocks for a moment: not on a runtime thread.
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto job = [&opener = context.open_url, target = *allowed] { return opener(target); };
    auto opening = corvane_common::async::run_blocking(context.blocking, std::move(job));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(CoreError(CoreError::Internal{"open_url join error"}).fmt());
    if (!*opened) {
        co_return std::unexpected(
            CoreError(CoreError::Internal{fmt::format("ShellExecuteW failed with code {}", opened->error())}).fmt());
    }
    co_return "null";
}

Task check_update(const Context& context, const Invocation&) {
    const corvane_core::ApiManager& api = context.api();
    const std::string version = corvane_core::app_version();
    auto info = co_await corvane_core::with_failover(
        api, [&](std::string base) { return AuthClient::check_update(api.client(), std::move(base), version); });
    if (!info) co_return std::unexpected(info.error().fmt());
    co_return compact_sorted(*info);
}

Task track_events(const Context& context, const Invocation& invocation) {
    auto user_id = take_text(invocation, "userId");
    if (!user_id) co_return std::unexpected(std::move(user_id.error()));
    auto events = take_json(invocation, "events");
    if (!events) co_return std::unexpected(std::move(events.error()));
    nlohmann::json body = nlohmann::json::object();
    body["events"] = std::move(*events);
    body["platform"] = kEventsPlatform;
    body["userId"] = std::move(*user_id);
    const corvane_core::ApiManager& api = context.api();
    auto sent = co_await corvane_core::with_failover(
        api, [&](std::string base) { return AuthClient::track_events(api.client(), std::move(base), body); });
    if (!sent) co_return std::unexpected(sent.error().fmt());
    co_return "null";
}

}  // namespace corvane_lib::commands
