#pragma once
// Test-only control of the application-id groups this process makes for
// the programs it starts. Defined only in the test variant of the platform
// library, which test programs link (see platform/CMakeLists.txt); a
// shipped program that used it would not link.

#include <filesystem>
#include <functional>

namespace platform::app_groups::testing {

// Runs after every making of a group by this process, with the group's
// folder; an errno it returns (not 0) is that making's failure instead.
void set_make_hook(std::function<int(const std::filesystem::path& folder)> hook);

// Forgets the hook.
void reset();

}  // namespace platform::app_groups::testing
