#include "async/async_mutex.hpp"

#include "common_names.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace corvane_service::async {

struct AsyncMutex::Waiter {
    AsyncMutex* mutex;
    asio::steady_timer timer;
    bool granted = false;
    bool taken = false;

    Waiter(AsyncMutex* m, const asio::any_io_executor& executor)
        : mutex(m), timer(executor, asio::steady_timer::time_point::max()) {}
    ~Waiter() {
        if (granted) {
            // Handed the lock but never took it (dropped or cancelled).
            if (!taken) mutex->unlock();
        } else {
            std::erase(mutex->waiters_, this);
        }
    }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = other.mutex_;
        other.mutex_ = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (mutex_ != nullptr) {
        auto* m = mutex_;
        mutex_ = nullptr;
        m->unlock();
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_ && waiters_.empty()) {
        locked_ = true;
        co_return Guard(this);
    }
    Waiter waiter(this, co_await asio::this_coro::executor);
    waiters_.push_back(&waiter);
    co_await waiter.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!waiter.granted) throw asio::system_error(asio::error::operation_aborted);
    waiter.taken = true;
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Hand over directly: the lock stays taken for the next in line.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
}

}  // namespace corvane_service::async
