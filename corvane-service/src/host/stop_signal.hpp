#pragma once
// The stop request: a one-boolean broadcast cell. The sender side may be
// used from any thread (the service manager's control handler runs on the
// dispatcher's thread); receivers wait on the runtime's thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include "common_names.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace corvane_service::host {

class StopSignal {
    struct Cell;

public:
    class Sender {
    public:
        // Stores true and wakes every waiting receiver; never stores false.
        void set() const;
        // The runtime is about to be released: later sets only store.
        void detach_runtime() const;

    private:
        friend class StopSignal;
        explicit Sender(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
        std::shared_ptr<Cell> cell_;
    };

    class Receiver {
    public:
        // Waits until the value changed since this receiver last looked and
        // returns it. A receiver starts as having seen the initial value, so
        // a set that came before the first wait returns at once.
        asio::awaitable<bool> changed();
        bool value() const;

    private:
        friend class StopSignal;
        explicit Receiver(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
        std::shared_ptr<Cell> cell_;
        uint64_t seen_ = 0;
    };

    // A new cell (false) whose wake-ups run on `executor`.
    [[nodiscard]] static std::pair<Sender, Receiver> make(asio::any_io_executor executor);
};

}  // namespace corvane_service::host
