#pragma once
// The log lines of one test, kept in memory.

#include "common/log.hpp"

#include <memory>
#include <string>
#include <vector>

namespace core_test {

// Captures the log lines of one test.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<corvane_common::logging::MemorySink>()) {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }
    ~LogCapture() {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, sink_});
    }
    std::vector<std::string> messages() const { return sink_->messages(); }
    std::vector<std::string> lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
};

}  // namespace core_test
