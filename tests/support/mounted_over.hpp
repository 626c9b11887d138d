#pragma once
// A file mounted over one of the machine's for as long as it lives; only
// ever inside a mount namespace the test made.
//
// What another test of the machine mounted there before this namespace was
// made (a file of its own, which it deletes when it ends) is taken off here
// first: deleting a file takes every mount made on it along, in every
// namespace, and would take this one too.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

class MountedOver {
public:
    // At most this many mounts are taken off the target first.
    static constexpr int kForeignMountsLimit = 8;

    MountedOver(const std::filesystem::path& source, std::string target) : target_(std::move(target)) {
        const std::string quoted_target = "'" + target_ + "'";
        for (int i = 0; i < kForeignMountsLimit; ++i)
            if (std::system(("mountpoint -q " + quoted_target + " && umount " + quoted_target).c_str()) != 0) break;
        mounted_ = std::system(("mount --bind '" + source.string() + "' " + quoted_target).c_str()) == 0;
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
