#pragma once
// A file mounted over one of the machine's for as long as it lives; only
// ever inside a mount namespace the test made.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

class MountedOver {
public:
    MountedOver(const std::filesystem::path& source, std::string target) : target_(std::move(target)) {
        mounted_ = std::system(("mount --bind '" + source.string() + "' '" + target_ + "'").c_str()) == 0;
    }
    ~MountedOver() {
        if (mounted_) (void)std::system(("umount '" + target_ + "'").c_str());
    }
    MountedOver(const MountedOver&) = delete;
    MountedOver& operator=(const MountedOver&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

}  // namespace test_support
