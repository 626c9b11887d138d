#pragma once
// The tunnel-state lock: one holder at a time, waiters served in arrival
// order, for coroutines on the single runtime thread. A waiter that is
// cancelled or dropped while waiting leaves the queue; one dropped after
// the lock was handed to it passes the lock on, so a dropped connection
// never keeps the tunnel state locked.

#include <asio/awaitable.hpp>
#include "common_names.hpp"

#include <deque>
#include <optional>

namespace corvane_service::async {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] asio::awaitable<Guard> lock();
    // Never waits: nothing when the lock is held or others wait for it.
    [[nodiscard]] std::optional<Guard> try_lock();
    [[nodiscard]] bool is_locked() const { return locked_; }

private:
    struct Waiter;
    void unlock();

    bool locked_ = false;
    std::deque<Waiter*> waiters_;
};

}  // namespace corvane_service::async
