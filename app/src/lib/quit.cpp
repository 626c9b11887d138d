#include "lib/quit.hpp"

#include "common/log.hpp"
#include "vpn/service_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace corvane_lib {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace logging = corvane_common::logging;

constexpr std::string_view kLogTarget = "corvane_lib";

// The sender's own limit for Disconnect is longer; this deadline decides.
asio::awaitable<void> disconnect_on_quit(commands::ServiceSender service, std::chrono::milliseconds deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    auto request = service(corvane_common::ipc::command::Disconnect{});
    auto expiry = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(request) || std::move(expiry));
    if (outcome.index() == 1) {
        logging::warn(kLogTarget, "VPN disconnect timed out");
        co_return;
    }
    const auto& answer = std::get<0>(outcome);
    // Any answer counts, `success` false included: the application ends either way.
    if (answer) {
        logging::info(kLogTarget, "VPN disconnected via service");
    } else {
        logging::warn(kLogTarget, "Failed to disconnect via service: {}", answer.error().fmt());
    }
}

}  // namespace

void quit_from_tray(const commands::ServiceSender& service, std::chrono::milliseconds deadline) {
    logging::info(kLogTarget, "Quit from tray menu");
    // A connect the service is running now gives up at its next check.
    corvane_core::vpn::request_cancel();
    try {
        // A runtime of its own on this thread: the shared one may be busy
        // with the very connect being cancelled.
        asio::io_context runtime(1);
        asio::co_spawn(runtime, disconnect_on_quit(service, deadline), [](std::exception_ptr) {});
        runtime.run();
    } catch (const std::exception&) {
        // No runtime, no disconnect: the application ends all the same.
    }
}

}  // namespace corvane_lib
