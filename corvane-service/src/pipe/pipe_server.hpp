#pragma once
// The service's only listening endpoint, the named pipe `\\.\pipe\corvane`:
// one client at a time, no listening instance while one is served, each
// connection cut off after 120 seconds.

#include "common/ipc/messages.hpp"
#include "common_names.hpp"
#include "host/stop_signal.hpp"
#include "pipe/client_log_budget.hpp"
#include "platform/pipe.hpp"
#include "tunnel/tunnel_state.hpp"

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvane_service::pipe {

inline constexpr std::string_view kPipeName = "corvane";
inline constexpr std::string_view kPipeDisplayName = "\\\\.\\pipe\\corvane";

class PipeServer {
public:
    using Socket = asio::local::stream_protocol::socket;
    using Acceptor = asio::local::stream_protocol::acceptor;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The shipped values; tests pass shorter ones and a clock of their own.
    struct Settings {
        std::string pipe_name = std::string(kPipeName);
        std::chrono::steady_clock::duration connection_limit = std::chrono::seconds(120);
        std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(1);
        Clock now = [] { return std::chrono::steady_clock::now(); };
    };

    PipeServer() = default;
    explicit PipeServer(Settings settings) : settings_(std::move(settings)) {}
    // A server whose run already holds the name: its first instance uses
    // this claim instead of taking one.
    explicit PipeServer(platform::pipe::NameClaim claim) : claim_(std::move(claim)) {}

    // Serves clients until the stop signal is true or no instance can be
    // made any more.
    [[nodiscard]] asio::awaitable<void> run(host::StopSignal::Receiver stop, tunnel::SharedTunnelState state,
                                            host::CancelFlag cancel_flag);

    // One listening instance; the first of a run claims the pipe name and
    // fails while another live process holds it.
    [[nodiscard]] std::expected<Acceptor, platform::pipe::Error> create_instance(const asio::any_io_executor& executor,
                                                                                 bool first);

    // Reads the client's frames and answers each; the error text ends the
    // connection ("Buffer overflow: message too large", a read or write error).
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> handle_connection(Socket instance,
                                                                                      tunnel::SharedTunnelState state,
                                                                                      host::CancelFlag cancel_flag,
                                                                                      host::StopSignal::Receiver stop);

    // Carries out one command that passed the checks, with the lock held.
    [[nodiscard]] static asio::awaitable<ipc::ServiceResponse> dispatch_command(tunnel::VpnHandler& handler,
                                                                                ipc::ServiceCommand command);

private:
    // One client's connection, cut off at the connection limit.
    [[nodiscard]] asio::awaitable<void> serve_client(Socket client, tunnel::SharedTunnelState state,
                                                     host::CancelFlag cancel_flag, host::StopSignal::Receiver stop);

    // The checks every request passes, then the dispatch. Holds what it
    // uses, so it can outlive its connection and this server.
    [[nodiscard]] static asio::awaitable<ipc::ServiceResponse> handle_request(
        ipc::ServiceRequest request, tunnel::SharedTunnelState state, host::CancelFlag cancel_flag, Clock now,
        std::shared_ptr<ClientLogBudget> log_budget);

    Settings settings_;
    platform::pipe::NameClaim claim_;
    // What the lines that clients cause draw from.
    std::shared_ptr<ClientLogBudget> log_budget_ = std::make_shared<ClientLogBudget>(settings_.now);
};

}  // namespace corvane_service::pipe
