#pragma once
// A one-way gate for a thread a test holds: those that wait on it go on
// once it opens, which happens at the latest when it goes, so a failed
// check never leaves a thread waiting.

#include <future>

namespace test_support {

class Latch {
public:
    Latch() = default;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;
    ~Latch() { open(); }

    void open() {
        if (!opened_) promise_.set_value();
        opened_ = true;
    }
    // What the held thread waits on; it may outlive the latch.
    [[nodiscard]] std::shared_future<void> waiter() const { return waiter_; }

private:
    std::promise<void> promise_;
    std::shared_future<void> waiter_ = promise_.get_future().share();
    bool opened_ = false;
};

}  // namespace test_support
