/*
 * Access starts with read() or write(), which take the lock at once if they can and otherwise
 * queue a waiter and suspend. Both a newly queued waiter and a released guard run grant(), which
 * books the lock for the waiters at the front before their coroutines resume, so a resumed
 * coroutine builds its guard without trying again. The counters and the queue change only under a
 * plain mutex that is never held across a suspension. Instances come from create(), because the
 * guards rely on shared ownership.
 */
#pragma once
// A read-write lock for coroutines on Asio: a task waiting for it is
// suspended without blocking its thread. Many readers or one writer; waiters
// are served in arrival order, so a stream of readers never starves a writer.
// Guards keep the lock alive, so a guard may outlive every other handle.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane_core {

template <typename T>
class AsyncRwLock : public std::enable_shared_from_this<AsyncRwLock<T>> {
    // Keeps construction inside create(): make_shared needs a public constructor, but outside code
    // cannot name this tag.
    struct Private {};

public:
    AsyncRwLock(Private, T value) : value_(std::move(value)) {}
    [[nodiscard]] static std::shared_ptr<AsyncRwLock> create(T value = T{}) {
        return std::make_shared<AsyncRwLock>(Private{}, std::move(value));
    }

    class ReadGuard {
    public:
        // The moved-from guard is left with a null lock_, so of all the guards one acquisition
        // passes through, a single destructor releases it.
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (lock_) lock_->release(false);
        }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(std::shared_ptr<AsyncRwLock> lock) : lock_(std::move(lock)) {}
        std::shared_ptr<AsyncRwLock> lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (lock_) lock_->release(true);
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(std::shared_ptr<AsyncRwLock> lock) : lock_(std::move(lock)) {}
        std::shared_ptr<AsyncRwLock> lock_;
    };

    [[nodiscard]] asio::awaitable<ReadGuard> read() {
        // Taken before the wait, since async_acquire captures a bare this; the suspended
        // coroutine's frame then keeps the lock alive while its waiter sits in the queue.
        auto self = this->shared_from_this();
        if (!try_acquire(false)) co_await async_acquire(false, asio::use_awaitable);
        co_return ReadGuard(std::move(self));
    }

    [[nodiscard]] asio::awaitable<WriteGuard> write() {
        auto self = this->shared_from_this();
        if (!try_acquire(true)) co_await async_acquire(true, asio::use_awaitable);
        co_return WriteGuard(std::move(self));
    }

    // The write lock when it is free and nobody waits for it; none otherwise.
    [[nodiscard]] std::optional<WriteGuard> try_write() {
        if (!try_acquire(true)) return std::nullopt;
        return WriteGuard(this->shared_from_this());
    }

private:
    struct Waiter {
        bool write;
        std::move_only_function<void()> resume;
    };

    [[nodiscard]] bool try_acquire(bool write) {
        std::lock_guard lock(mutex_);
        // A waiting queue turns away even a reader that could share the lock. With two readers
        // inside and a writer queued, a third reader lines up behind the writer.
        if (!queue_.empty() || writer_ || (write && readers_ > 0)) return false;
        if (write) {
            writer_ = true;
        } else {
            ++readers_;
        }
        return true;
    }

    template <typename Token>
    auto async_acquire(bool write, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this, write](auto handler) {
                // A queued waiter is no pending work in Asio's eyes, so without this guard an
                // io_context could run dry and return while the coroutine still waits.
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                std::move_only_function<void()> resume = [h = std::move(handler), w = std::move(work)]() mutable {
                    auto executor = w.get_executor();
                    // Posted, not called, so that the coroutine goes on under its own executor and
                    // not inside the guard destructor of whoever released the lock.
                    asio::post(executor, std::move(h));
                };
                std::vector<std::move_only_function<void()>> ready;
                {
                    std::lock_guard lock(mutex_);
                    queue_.push_back(Waiter{write, std::move(resume)});
                    grant(ready);  // the holder may have left between the try and here
                }
                for (auto& r : ready) r();
            },
            token);
    }

    void release(bool write) {
        std::vector<std::move_only_function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            if (write) {
                writer_ = false;
            } else {
                --readers_;
            }
            grant(ready);
        }
        // Runs after the mutex is given up, so a resumed coroutine on another thread can use the
        // lock at once.
        for (auto& r : ready) r();
    }

    // Called with the mutex held; the resumptions run after it is released.
    void grant(std::vector<std::move_only_function<void()>>& ready) {
        // Takes waiters from the front until one does not fit. With the lock free and the queue
        // reader, reader, writer, reader, the first two enter, readers_ becomes 2 and the writer
        // stops the loop; the last reader stays behind it. When both have left, the writer enters
        // and writer_ ends the loop.
        while (!queue_.empty() && !writer_) {
            Waiter& front = queue_.front();
            if (front.write) {
                if (readers_ > 0) break;
                writer_ = true;
            } else {
                ++readers_;
            }
            ready.push_back(std::move(front.resume));
            queue_.pop_front();
        }
    }

    // Covers the three members below it but not value_, which is protected by holding a guard.
    std::mutex mutex_;
    size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
    T value_;
};

}  // namespace corvane_core
