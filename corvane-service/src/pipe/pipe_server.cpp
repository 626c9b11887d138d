// The accept loop of the pipe server.

#include "pipe/pipe_server.hpp"

#include "common_names.hpp"

#include "common/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane_service::pipe {

namespace {

constexpr std::string_view kTarget = "corvane_service::pipe_server";

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

}  // namespace

std::expected<PipeServer::Acceptor, platform::pipe::Error> PipeServer::create_instance(
    const asio::any_io_executor& executor, bool first) {
    if (first && !claim_.held()) {
        auto claim = platform::pipe::NameClaim::take(settings_.pipe_name);
        if (!claim) return std::unexpected(claim.error());
        claim_ = std::move(*claim);
    }
    auto fd = claim_.create_instance();
    if (!fd) return std::unexpected(fd.error());
    Acceptor acceptor(executor);
    std::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) {
        platform::pipe::close_instance(*fd);
        return std::unexpected(platform::pipe::Error{ec.value(), ec.message()});
    }
    return acceptor;
}

asio::awaitable<void> PipeServer::serve_client(Socket client, tunnel::SharedTunnelState state,
                                               host::CancelFlag cancel_flag, host::StopSignal::Receiver stop) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, settings_.connection_limit);
    auto [order, failure, outcome, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, handle_connection(std::move(client), state, cancel_flag, stop),
                           asio::experimental::deferred),
            deadline.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) {
        // The connection is dropped where it waited; a request it had
        // begun runs on to its end without it.
        if (log_budget_->admit()) logging::warn(kTarget, "Pipe connection timed out (120s), disconnecting client");
    } else if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (log_budget_->admit()) logging::warn(kTarget, "Pipe connection ended: {}", e.what());
        }
    } else if (!outcome) {
        if (log_budget_->admit()) logging::warn(kTarget, "Pipe connection ended: {}", outcome.error());
    }
}

asio::awaitable<void> PipeServer::run(host::StopSignal::Receiver stop, tunnel::SharedTunnelState state,
                                      host::CancelFlag cancel_flag) {
    auto executor = co_await asio::this_coro::executor;
    logging::info(kTarget, "Pipe server starting on {}", kPipeDisplayName);
    auto initial = create_instance(executor, true);
    if (!initial) {
        logging::error(kTarget, "Failed to create initial pipe: {}", initial.error().text);
        co_return;
    }
    Acceptor listener = std::move(*initial);
    asio::steady_timer pause(executor);

    while (true) {
        Socket client(executor);
        auto event = co_await (listener.async_accept(client, as_tuple(asio::use_awaitable)) || stop.changed());
        if (event.index() == 1) {
            if (!std::get<1>(event)) continue;
            logging::info(kTarget, "Pipe server shutting down");
            co_return;
        }
        if (auto [ec] = std::get<0>(event); ec) {
            logging::error(kTarget, "Pipe connect error: {}", ec.message());
            auto fresh = create_instance(executor, false);
            if (!fresh) {
                logging::error(kTarget, "Failed to recreate pipe: {}", fresh.error().text);
                pause.expires_after(settings_.retry_pause);
                co_await pause.async_wait(asio::use_awaitable);
                fresh = create_instance(executor, false);
            }
            if (fresh) listener = std::move(*fresh);
            continue;
        }

        logging::debug(kTarget, "Client connected to pipe");
        (void)platform::pipe::keep_from_children(client.native_handle());
        // One client at a time: nobody else can connect while it is served.
        // A client the kernel queued meanwhile is reset, before its greeting.
        listener.close();
        if (platform::pipe::greet(client.native_handle())) {
            co_await serve_client(std::move(client), state, cancel_flag, stop);
        } else {
            logging::debug(kTarget, "Client left before it was greeted");
        }

        if (stop.value()) {
            logging::info(kTarget, "Pipe server shutting down after client disconnect");
            co_return;
        }
        auto next = create_instance(executor, false);
        if (!next) {
            logging::error(kTarget, "Failed to create pipe instance: {}", next.error().text);
            pause.expires_after(settings_.retry_pause);
            co_await pause.async_wait(asio::use_awaitable);
            next = create_instance(executor, false);
            if (!next) {
                logging::error(kTarget, "Failed to create pipe instance (retry): {}", next.error().text);
                co_return;
            }
        }
        listener = std::move(*next);
    }
}

}  // namespace corvane_service::pipe
