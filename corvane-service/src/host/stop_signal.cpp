#include "host/stop_signal.hpp"

#include "common_names.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane_service::host {

struct StopSignal::Cell {
    std::mutex mutex;
    bool value = false;
    uint64_t version = 0;
    std::optional<asio::any_io_executor> executor;
    std::vector<asio::steady_timer*> waiters;  // touched on the runtime's thread only

    void wake_all() {
        std::lock_guard lock(mutex);
        for (auto* timer : waiters) timer->cancel();
    }
};

std::pair<StopSignal::Sender, StopSignal::Receiver> StopSignal::make(asio::any_io_executor executor) {
    auto cell = std::make_shared<Cell>();
    cell->executor = std::move(executor);
    return {Sender(cell), Receiver(cell)};
}

void StopSignal::Sender::set() const {
    std::lock_guard lock(cell_->mutex);
    cell_->value = true;
    cell_->version++;
    if (cell_->executor) asio::post(*cell_->executor, [cell = cell_] { cell->wake_all(); });
}

void StopSignal::Sender::detach_runtime() const {
    std::lock_guard lock(cell_->mutex);
    cell_->executor.reset();
}

bool StopSignal::Receiver::value() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->value;
}

asio::awaitable<bool> StopSignal::Receiver::changed() {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
        {
            // Checking and registering under one lock: a set in between is
            // seen either here or by the wake-up it posts.
            std::lock_guard lock(cell_->mutex);
            if (cell_->version != seen_) {
                seen_ = cell_->version;
                co_return cell_->value;
            }
            cell_->waiters.push_back(&timer);
        }
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(cell_->mutex);
            std::erase(cell_->waiters, &timer);
        }
        // Cancelled from outside (the other side of a race won): give up.
        auto state = co_await asio::this_coro::cancellation_state;
        // The sender may be storing on another thread: read under the lock.
        if (state.cancelled() != asio::cancellation_type::none) co_return value();
    }
}

}  // namespace corvane_service::host
