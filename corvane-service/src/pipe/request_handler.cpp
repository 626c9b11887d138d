// One pipe connection: framing, the checks every request passes in a fixed
// order, and the answers in request order.

#include "common_names.hpp"
#include "pipe/pipe_server.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

namespace corvane_service::pipe {

namespace {

constexpr std::string_view kTarget = "corvane_service::pipe_server";
constexpr size_t kReadBufferSize = 65'536;
constexpr size_t kLengthPrefix = 4;
// One connect per this window, counted in whole seconds.
constexpr int64_t kConnectWindowSeconds = 5;

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

// Equal lengths and every byte equal, in a time that does not depend on
// where the texts differ.
using Done = asio::experimental::channel<void(std::error_code, std::exception_ptr, ipc::ServiceResponse)>;

// Once a request has begun it runs to its end, even when its connection is
// cut at the limit or the client goes away meanwhile: a teardown or a
// kill-switch change stopped half-way would leave the machine in a state no
// answer describes. Only the answer is lost then.
[[nodiscard]] asio::awaitable<ipc::ServiceResponse> run_to_its_end(asio::awaitable<ipc::ServiceResponse> request) {
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(executor, 1);
    asio::co_spawn(executor, std::move(request), [done](std::exception_ptr failure, ipc::ServiceResponse answer) {
        (void)done->try_send(std::error_code{}, failure, std::move(answer));
    });
    auto [failure, answer] = co_await done->async_receive(asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

[[nodiscard]] bool tokens_match(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < given.size(); ++i) {
        difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

[[nodiscard]] bool is_connect(const ipc::ServiceCommand& c) {
    return std::holds_alternative<ipc::command::ConnectWireGuard>(c) ||
           std::holds_alternative<ipc::command::ConnectOpenVpn>(c) ||
           std::holds_alternative<ipc::command::ConnectXray>(c);
}

// The commands a half-finished connect or teardown still lets through.
[[nodiscard]] bool passes_when_busy(const ipc::ServiceCommand& c) {
    return std::holds_alternative<ipc::command::Disconnect>(c) || std::holds_alternative<ipc::command::GetStatus>(c) ||
           std::holds_alternative<ipc::command::Ping>(c);
}

}  // namespace

asio::awaitable<ipc::ServiceResponse> PipeServer::handle_request(ipc::ServiceRequest request,
                                                                 tunnel::SharedTunnelState shared,
                                                                 host::CancelFlag cancel_flag, Clock clock,
                                                                 std::shared_ptr<ClientLogBudget> log_budget) {
    if (request.version != ipc::PROTOCOL_VERSION) {
        co_return ipc::ServiceResponse::failure(
            fmt::format("Protocol version mismatch: got {}, expected {}", request.version, ipc::PROTOCOL_VERSION));
    }
    tunnel::TunnelState& state = *shared;
    auto guard = co_await state.lock.lock();
    tunnel::VpnHandler& handler = state.handler;
    const auto& command = request.command;

    if (!std::holds_alternative<ipc::command::Ping>(command) && !tokens_match(request.token, handler.ipc_token)) {
        if (log_budget->admit()) logging::warn(kTarget, "Rejected unauthenticated IPC request");
        co_return ipc::ServiceResponse::failure("Authentication failed");
    }
    if (std::holds_alternative<ipc::command::Disconnect>(command)) cancel_flag->exchange(true);
    if (is_connect(command)) {
        auto now = clock();
        int64_t elapsed = now < handler.last_connect
                              ? 0
                              : std::chrono::duration_cast<std::chrono::seconds>(now - handler.last_connect).count();
        if (elapsed < kConnectWindowSeconds) {
            co_return ipc::ServiceResponse::failure(
                fmt::format("Rate limited: wait {}s before connecting again", kConnectWindowSeconds - elapsed));
        }
        handler.last_connect = now;
    }
    if ((handler.state == ipc::ConnectionState::connecting || handler.state == ipc::ConnectionState::disconnecting) &&
        !passes_when_busy(command)) {
        co_return ipc::ServiceResponse::failure(fmt::format("VPN is busy ({})", ipc::wire_text(handler.state)));
    }
    co_return co_await dispatch_command(handler, std::move(request.command));
}

asio::awaitable<std::expected<void, std::string>> PipeServer::handle_connection(Socket socket,
                                                                                tunnel::SharedTunnelState state,
                                                                                host::CancelFlag cancel_flag,
                                                                                host::StopSignal::Receiver stop) {
    std::vector<uint8_t> read_buffer(kReadBufferSize, 0);
    std::vector<uint8_t> pending;
    while (true) {
        while (pending.size() >= kLengthPrefix) {
            const uint32_t length = ipc::read_length(pending.data());
            std::optional<std::string> decode_error;
            std::optional<ipc::ServiceRequest> request;
            if (length > ipc::MAX_MESSAGE_SIZE) {
                decode_error = fmt::format("Message too large: {} bytes (max {})", length, ipc::MAX_MESSAGE_SIZE);
            } else if (pending.size() < kLengthPrefix + length) {
                break;
            } else {
                std::string_view payload(reinterpret_cast<const char*>(pending.data()) + kLengthPrefix, length);
                auto decoded = ipc::ServiceRequest::deserialize(payload);
                if (decoded) {
                    request = std::move(*decoded);
                } else {
                    decode_error = decoded.error();
                }
            }

            ipc::ServiceResponse answer;
            if (decode_error) {
                // The text quotes what the client sent: escaped for the log only.
                if (log_budget_->admit())
                    logging::error(kTarget, "Failed to decode message: {}",
                                   clip_client_text(text::escape_controls(*decode_error, text::LineFeeds::escaped)));
                answer = ipc::ServiceResponse::failure("Invalid message: " + *decode_error);
            } else {
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kLengthPrefix + length));
                answer = co_await run_to_its_end(
                    handle_request(std::move(*request), state, cancel_flag, settings_.now, log_budget_));
            }
            const auto frame = answer.encode_frame();
            auto [ec, written] = co_await asio::async_write(socket, asio::buffer(frame), as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(ec.message());
            if (written != frame.size()) co_return std::unexpected(std::string("the pipe took no more bytes"));
            if (decode_error) {
                // What follows a bad frame cannot be trusted to start a frame.
                pending.clear();
                break;
            }
        }

        auto event = co_await (socket.async_read_some(asio::buffer(read_buffer), as_tuple(asio::use_awaitable)) ||
                               stop.changed());
        if (event.index() == 1) {
            if (std::get<1>(event)) co_return std::expected<void, std::string>{};
            continue;
        }
        auto [ec, count] = std::get<0>(event);
        if (ec == asio::error::eof || (!ec && count == 0)) co_return std::expected<void, std::string>{};
        if (ec) co_return std::unexpected(ec.message());
        pending.insert(pending.end(), read_buffer.begin(), read_buffer.begin() + static_cast<std::ptrdiff_t>(count));
        if (pending.size() > ipc::MAX_MESSAGE_SIZE) {
            if (log_budget_->admit()) logging::warn(kTarget, "Pipe buffer exceeded 1 MB, disconnecting client");
            co_return std::unexpected(std::string("Buffer overflow: message too large"));
        }
    }
}

}  // namespace corvane_service::pipe
