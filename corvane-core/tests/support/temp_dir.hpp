#pragma once
// A temporary folder for one test.

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace core_test {

// A temporary folder removed with the fixture.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/corvane-core-test-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace core_test
