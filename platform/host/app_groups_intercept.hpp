#pragma once
// Where every making of an application-id group passes last. A test build
// may undo or fail one on purpose (platform/app_groups_testing.hpp); the
// shipped build has no such seam.

#include <filesystem>

namespace platform::app_groups::detail {

#ifdef CORVANE_TEST_SEAMS
// Runs the test hook on the group just made: its errno, or 0.
[[nodiscard]] int intercept_make(const std::filesystem::path& folder);
#else
[[nodiscard]] inline int intercept_make(const std::filesystem::path&) { return 0; }
#endif

}  // namespace platform::app_groups::detail
