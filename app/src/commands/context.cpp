#include "commands/context.hpp"

#include "api_manager/resolve_ipv4.hpp"
#include "commands/url_opener.hpp"
#include "lib/runtime.hpp"
#include "platform/credential_store.hpp"

namespace corvane_lib::commands {

Context Context::process_wide(Runtime& runtime) {
    Context context;
    context.api = []() -> const corvane_core::ApiManager& { return *corvane_core::API_MANAGER; };
    context.vpn = []() -> VpnManagerLock& { return *VPN_MANAGER; };
    context.store = &platform::credential_store::user_store();
    context.open_url = [](const std::string& url) { return open_with_handler(kUrlHandler, url); };
    context.resolve_ipv4 = [](const std::string& host) { return corvane_core::resolve_ipv4_blocking(host); };
    context.blocking = runtime.blocking();
    return context;
}

}  // namespace corvane_lib::commands
