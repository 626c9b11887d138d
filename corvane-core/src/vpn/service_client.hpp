#pragma once
// The application's only channel to the service: one pipe connection per
// request, and the application's side of the service data folder (where it
// is, the IPC token read before every request, the cancel request). The
// folder is derived anew at every call, so a change of ProgramData counts at
// once.

#include "api_manager/core_error.hpp"
#include "common/ipc/messages.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::vpn {

inline constexpr std::string_view kServiceClientLogTarget = "corvane_core::vpn::service_client";
inline constexpr std::string_view kIpcTokenFileName = "ipc_token";
inline constexpr std::string_view kControlFolderName = "control";
inline constexpr std::string_view kCancelFileName = "cancel";
inline constexpr std::string_view kCancelFileContent = "cancel";

// The same folder the service derives: `Corvane` in ProgramData.
[[nodiscard]] std::filesystem::path service_data_dir();
[[nodiscard]] std::filesystem::path ipc_token_path();
[[nodiscard]] std::filesystem::path cancel_file_path();

// The token trimmed of white space; empty text (and one error line) when
// the file cannot be read or is not UTF-8.
[[nodiscard]] std::string read_ipc_token();

// Writes "cancel" into control/cancel unless something other than a plain
// file stands there; creates no folder; every failure is silent.
void request_cancel();

using corvane_common::ipc::ServiceCommand;
using corvane_common::ipc::ServiceResponse;

// `\\.\pipe\corvane`.
inline constexpr std::string_view kServicePipeName = "corvane";
// The service runs as LocalSystem; on the host, as root.
inline constexpr uint32_t kServiceUid = 0;
inline constexpr int kPipeOpenAttempts = 6;
inline constexpr std::chrono::milliseconds kPipeOpenPause{500};
inline constexpr std::size_t kPipeReadBufferBytes = 65'536;
// Whole seconds per command, in the order of the command variants.
inline constexpr std::array<uint8_t, std::variant_size_v<corvane_common::ipc::CommandVariant>> kCommandTimeLimits = {
    75, 75, 75, 15, 5, 10, 10, 10, 10, 10, 5};

// The limit of one command.
[[nodiscard]] std::chrono::seconds command_time_limit(const ServiceCommand& command);

// Test seams; the defaults are the shipped program's.
struct ServiceClientOptions {
    // Unset: the pipe's socket under the host root, found at every request.
    std::optional<std::filesystem::path> socket_path;
    // Who must serve the pipe before the token or a configuration is sent.
    uint32_t expected_server_uid = kServiceUid;
    // Set: every command waits this long; the time-out text still names the
    // command's own limit.
    std::optional<std::chrono::milliseconds> time_limit;
};

// How far a request got: set once its whole frame was written, so a
// caller knows whether the service may be acting on it.
struct RequestProgress {
    std::atomic<bool> frame_written{false};
};

// Stateless: every request reads the token, opens, writes one frame, reads
// one frame and closes. Any number of requests may run at once. Blocking
// steps (the open with its greeting) run on `blocking`.
class ServiceClient {
public:
    explicit ServiceClient(asio::any_io_executor blocking, ServiceClientOptions options = {});

    // The request under the command's time limit; an answer with `success`
    // false is a result, every failure a CoreError::Service.
    [[nodiscard]] asio::awaitable<std::expected<ServiceResponse, CoreError>> send_with_timeout(
        ServiceCommand command, std::shared_ptr<RequestProgress> progress = nullptr) const;
    // One request without a limit of its own.
    [[nodiscard]] asio::awaitable<std::expected<ServiceResponse, CoreError>> send(ServiceCommand command) const;

private:
    asio::any_io_executor blocking_;
    ServiceClientOptions options_;
};

}  // namespace corvane_core::vpn
