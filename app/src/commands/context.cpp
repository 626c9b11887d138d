#include "commands/context.hpp"

#include "api_manager/resolve_ipv4.hpp"
#include "commands/url_opener.hpp"
#include "lib/runtime.hpp"
#include "platform/credential_store.hpp"

namespace corvane_lib::commands {

// GCC 12 sees the command of unknown alternative moved into the request's
// frame and warns of members it cannot prove set; every alternative is.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
ServiceSender pipe_sender(asio::any_io_executor blocking, corvane_core::vpn::ServiceClientOptions options) {
    // Shared by every copy of the sender, which outlives the requests it
    // starts as the context outlives its commands.
    auto client = std::make_shared<const corvane_core::vpn::ServiceClient>(std::move(blocking), std::move(options));
    return
        [client](corvane_core::vpn::ServiceCommand command) { return client->send_with_timeout(std::move(command)); };
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Context Context::process_wide(Runtime& runtime) {
    Context context;
    context.api = []() -> const corvane_core::ApiManager& { return *corvane_core::API_MANAGER; };
    context.vpn = []() -> VpnManagerLock& { return *VPN_MANAGER; };
    context.store = &platform::credential_store::user_store();
    context.open_url = [](const std::string& url) { return open_with_handler(kUrlHandler, url); };
    context.resolve_ipv4 = [](const std::string& host) { return corvane_core::resolve_ipv4_blocking(host); };
    context.blocking = runtime.blocking();
    context.service = pipe_sender(runtime.blocking());
    return context;
}

}  // namespace corvane_lib::commands
