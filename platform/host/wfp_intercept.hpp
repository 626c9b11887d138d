#pragma once
// Where every call into the filtering model passes first. A test build may
// make any of them fail on purpose (platform/wfp_testing.hpp); the shipped
// build has no such seam.

#include "platform/wfp.hpp"
#include "platform/wfp_testing.hpp"

#include <optional>

namespace platform::wfp::detail {

#ifdef CORVANE_TEST_SEAMS
// Runs the test hook, then answers an injected failure for this call if any.
[[nodiscard]] std::optional<Status> intercept(testing::Call kind);
// Throws when the test asked this call to throw midway.
void midway(testing::Call kind);
#else
// Decided while compiling: the shipped program holds nothing of the seam.
[[nodiscard]] consteval std::optional<Status> intercept(testing::Call) { return std::nullopt; }
consteval void midway(testing::Call) {}
#endif

}  // namespace platform::wfp::detail
