#pragma once
// What the commands work with. The shipped program binds the process-wide
// values; tests bind their own manager, store, opener, resolver and ports.

#include "api_manager/api_manager.hpp"
#include "auth/auth_client.hpp"
#include "commands/tray_labels.hpp"
#include "diagnostics/report.hpp"
#include "lib/invocation.hpp"
#include "lib/process_values.hpp"
#include "vpn/service_client.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_lib {
class Runtime;
}

namespace corvane_lib::commands {

inline constexpr std::string_view kCommandsLogTarget = "corvane_lib::commands";

// The latency probe: the ports tried in order and the limit of each try.
inline constexpr std::array<uint16_t, 2> kProbePorts = {443, 9443};
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(2);

struct PingSettings {
    std::array<uint16_t, 2> ports = kProbePorts;
    std::chrono::milliseconds limit = kProbeLimit;
};

// Opens an allowed URL in the browser; the failure is the code the
// "ShellExecuteW failed with code {}" text carries.
using UrlOpener = std::function<std::expected<void, uint64_t>(const std::string& url)>;
// A host's IPv4 addresses as dotted quads; blocks.
using Ipv4Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// One request to the service under its command's time limit.
using ServiceResult = std::expected<corvane_core::vpn::ServiceResponse, corvane_core::CoreError>;
using ServiceSender = std::function<asio::awaitable<ServiceResult>(corvane_core::vpn::ServiceCommand command)>;

// The share of a sign-out spent on the back end.
inline constexpr std::chrono::milliseconds kLogoutBackendLimit = std::chrono::seconds(6);

// A sender through the pipe client with `options`.
[[nodiscard]] ServiceSender pipe_sender(asio::any_io_executor blocking,
                                        corvane_core::vpn::ServiceClientOptions options = {});

// The desktop shell's side of the window and tray commands, run on its
// main loop's thread. Empty without a shell: there is no window to show
// and no tray to change, and those commands answer null all the same.
struct ShellHooks {
    // Show, then take the focus.
    std::function<void()> show_main_window;
    // Clear START_HIDDEN, then show, leave the minimised state and take the focus.
    std::function<void()> reveal_main_window;
    // Texts already cut to their limits.
    std::function<void(const TrayLabels&)> update_tray;
};

struct Context {
    std::function<const corvane_core::ApiManager&()> api;
    std::function<VpnManagerLock&()> vpn;
    corvane_core::auth::CredentialStore* store = nullptr;
    corvane_core::auth::GoogleSignInOptions google;
    UrlOpener open_url;
    Ipv4Resolver resolve_ipv4;
    PingSettings ping;
    ServiceSender service;
    std::chrono::milliseconds logout_backend_limit = kLogoutBackendLimit;
    // The runtime's blocking pool.
    asio::any_io_executor blocking;
    ShellHooks shell;
    // Unset: the report reads this system's folders.
    std::optional<diagnostics::ReportSources> report_sources;

    [[nodiscard]] static Context process_wide(Runtime& runtime);
};

using Task = asio::awaitable<Outcome>;

}  // namespace corvane_lib::commands
