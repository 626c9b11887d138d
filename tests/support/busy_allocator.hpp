#pragma once
// A thread that allocates without pause for as long as it lives, as a
// program's worker pool does: what a process starts beside it must not copy
// the allocator's locks as that thread holds them.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class BusyAllocator {
public:
    BusyAllocator()
        : thread_([this] {
              while (!stop_) {
                  const std::vector<std::string> strings(64, std::string(200, 'x'));
                  made_ += strings.size();
              }
          }) {}
    ~BusyAllocator() {
        stop_ = true;
        thread_.join();
    }
    BusyAllocator(const BusyAllocator&) = delete;
    BusyAllocator& operator=(const BusyAllocator&) = delete;

private:
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> made_ = 0;
    std::thread thread_;
};

}  // namespace test_support
