// The core both run modes drive: prepare the data folder and the tunnel
// state, clean up after the previous run, supervise, serve the pipe until
// told to stop, then arm the bridge when a kill switch is on and tear the
// tunnel down.

#include "common/log.hpp"
#include "common_names.hpp"
#include "guards/kill_switch/bridge.hpp"
#include "host/data_dir.hpp"
#include "host/service_host.hpp"
#include "host/stop_steps.hpp"
#include "pipe/pipe_server.hpp"
#include "platform/console_signals.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane_service::host {

namespace {

constexpr std::string_view kTarget = "corvane_service";
constexpr auto kSupervisionPeriod = std::chrono::seconds(10);
// A tick taken later than this counts as late: the schedule then restarts
// from the moment it was taken instead of catching up.
constexpr auto kLateTickTolerance = std::chrono::milliseconds(5);

constexpr std::string_view kPipeTarget = "corvane_service::pipe_server";

struct Prepared {
    tunnel::SharedTunnelState state;
    CancelFlag cancel_flag;
    platform::pipe::NameClaim claim;
};

// The pipe name is claimed before anything else: a second copy started
// while a service runs would otherwise rewrite the token, remove the bridge
// and kill the running service's engines before its own pipe claim failed.
// Then the hardening, the lock, the clean-up and the supervision task.
[[nodiscard]] asio::awaitable<std::optional<Prepared>> prepare_core(const DataDir& data_dir) {
    auto claim = platform::pipe::NameClaim::take(pipe::kPipeName);
    if (!claim) {
        logging::error(kPipeTarget, "Failed to create initial pipe: {}", claim.error().text);
        co_return std::nullopt;
    }
    auto handler = data_dir.harden();
    if (!handler) co_return std::nullopt;
    auto state = std::make_shared<tunnel::TunnelState>(std::move(*handler));
    CancelFlag cancel_flag;
    {
        auto guard = co_await state->lock.lock();
        cancel_flag = state->handler.cancel_flag;
    }
    {
        auto guard = co_await state->lock.lock();
        DataDir::cleanup_stale_state(state->handler);
    }
    asio::co_spawn(co_await asio::this_coro::executor, ServiceHost::supervision_task(state), asio::detached);
    co_return Prepared{std::move(state), std::move(cancel_flag), std::move(*claim)};
}

// Serves the pipe, then the stop routine under the lock. The pipe server
// (and with it the claim on the pipe name) lives until the stop is done.
[[nodiscard]] asio::awaitable<void> serve_then_stop(Prepared& prepared, StopSignal::Receiver stop) {
    pipe::PipeServer server(std::move(prepared.claim));
    co_await server.run(std::move(stop), prepared.state, prepared.cancel_flag);

    auto guard = co_await prepared.state->lock.lock();
    co_await run_stop_steps(prepared.state->handler);
}

}  // namespace

asio::awaitable<void> ServiceHost::run_core(StopSignal::Receiver stop) const {
    auto prepared = co_await prepare_core(data_dir_);
    if (!prepared) co_return;
    co_await serve_then_stop(*prepared, std::move(stop));
}

asio::awaitable<void> ServiceHost::run_console() const {
    auto prepared = co_await prepare_core(data_dir_);
    if (!prepared) co_return;
    auto [sender, receiver] = StopSignal::make(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor, ctrl_c_task(sender), asio::detached);
    co_await serve_then_stop(*prepared, std::move(receiver));
    logging::info(kTarget, "Service stopped cleanly");
}

asio::awaitable<void> ServiceHost::ctrl_c_task(StopSignal::Sender stop) {
    asio::signal_set signals(co_await asio::this_coro::executor);
    std::error_code ec;
    // The console's close and shutdown events stop the run the way Ctrl+C
    // does.
    for (int signal : platform::console_signals::stop_signals()) {
        if (!ec) signals.add(signal, ec);
    }
    // Without the events nothing could ever stop the console run: stop now.
    if (!ec) co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    logging::info(kTarget, "Ctrl+C received, shutting down...");
    stop.set();
}

asio::awaitable<void> ServiceHost::supervision_task(tunnel::SharedTunnelState state) {
    return supervision_task(std::move(state), kSupervisionPeriod);
}

asio::awaitable<void> ServiceHost::supervision_task(tunnel::SharedTunnelState state,
                                                    std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        const auto taken = std::chrono::steady_clock::now();
        due = taken - due > kLateTickTolerance ? taken + period : due + period;
        // Never waits: a busy lock means a command or a stop step runs.
        auto guard = state->lock.try_lock();
        if (!guard) continue;
        co_await state->handler.supervise();
    }
}

void ServiceHost::console_runtime() const {
    std::optional<asio::io_context> runtime;
    try {
        runtime.emplace(1);
    } catch (const std::exception& e) {
        panic(e.what());
    }
    std::exception_ptr failure;
    asio::co_spawn(*runtime, run_console(), [&](std::exception_ptr e) {
        failure = e;
        runtime->stop();
    });
    runtime->run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            panic(e.what());
        }
    }
}

}  // namespace corvane_service::host
