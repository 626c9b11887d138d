#pragma once
// A long-lived engine process (openvpn, sing-box, xray) the service started.

#include <asio/awaitable.hpp>
#include "common_names.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::process {
class Child;
class Process;
}  // namespace platform::process

namespace corvane_service::engines {

// Owning the record owns the process handle; dropping it closes the handle
// without ending the process.
struct EngineChild {
    std::shared_ptr<platform::process::Child> process;
};

// How long an engine that tidies up on its way out is given: it is asked to
// exit and waited for, asked again and waited for again, and only then
// ended by force.
struct ExitGrace {
    std::chrono::milliseconds first;
    std::chrono::milliseconds second;
};

// OpenVPN deletes the routes it added only when it ends by itself. Asked
// once, it may first spend seconds telling its server it leaves (as long as
// the configuration says); asked again, it leaves at once.
inline constexpr ExitGrace kOpenVpnExitGrace{std::chrono::seconds(2), std::chrono::seconds(3)};

namespace process {
// Ends an engine process on the blocking pool (terminate, close its input,
// wait without a limit) so the runtime's thread never blocks on it; the
// result is its exit code.
[[nodiscard]] asio::awaitable<std::expected<uint32_t, std::string>> wait_blocking(EngineChild child);
// The same, the engine first asked to exit within `grace` (`ask_to_exit`).
[[nodiscard]] asio::awaitable<std::expected<uint32_t, std::string>> wait_blocking(EngineChild child, ExitGrace grace);
// Asks the process to exit and waits for it, twice, within `grace`; true
// once it has ended. Blocks the calling thread.
[[nodiscard]] bool ask_to_exit(const platform::process::Process& process, ExitGrace grace);
}  // namespace process

}  // namespace corvane_service::engines
