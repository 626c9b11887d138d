#pragma once
// A long-lived engine process (openvpn, sing-box, xray) the service started.

#include <asio/awaitable.hpp>
#include "common_names.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::process {
class Child;
}

namespace corvane_service::engines {

// Owning the record owns the process handle; dropping it closes the handle
// without ending the process.
struct EngineChild {
    std::shared_ptr<platform::process::Child> process;
};

namespace process {
// Ends an engine process on the blocking pool (terminate, close its input,
// wait without a limit) so the runtime's thread never blocks on it; the
// result is its exit code.
[[nodiscard]] asio::awaitable<std::expected<uint32_t, std::string>> wait_blocking(EngineChild child);
}  // namespace process

}  // namespace corvane_service::engines
