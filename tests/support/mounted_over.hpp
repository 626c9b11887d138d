#pragma once
// Mounts over the machine's files and folders; only ever inside a mount
// namespace the test made.
//
// A file mounted over one of the machine's lives as long as its MountedOver.
// What another test of the machine mounted there before this namespace was
// made (a file of its own, which it deletes when it ends) is taken off here
// first: deleting a file takes every mount made on it along, in every
// namespace, and would take this one too.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// What a test must still see whatever it mounts over: the checkout, the
// build folder, the running program's folder, the working folder and the
// session's own folders. Canonical, and none inside another.
inline std::vector<std::filesystem::path> folders_to_keep() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> wanted{CORVANE_SOURCE_DIR, CORVANE_BUILD_DIR, fs::read_symlink("/proc/self/exe", ec).parent_path(),
                                 fs::current_path(ec)};
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* value = std::getenv(name); value != nullptr && *value == '/') wanted.emplace_back(value);
    std::vector<fs::path> found;
    for (const auto& path : wanted) {
        std::error_code failed;
        fs::path real = fs::canonical(path, failed);
        if (!failed && fs::is_directory(real, failed)) found.push_back(std::move(real));
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> kept;
    for (const auto& path : found) {
        const bool inside = std::any_of(kept.begin(), kept.end(), [&](const fs::path& outer) {
            return std::mismatch(outer.begin(), outer.end(), path.begin(), path.end()).first == outer.end();
        });
        if (!inside) kept.push_back(path);
    }
    return kept;
}

// Shell text that mounts a fresh tmpfs (with the mount `options`) over the
// machine's folder `folder` and then binds back each folder of
// folders_to_keep() that lay under it, so a checkout or a session under
// /tmp or /run stays where the test expects it. The kept folders are held
// open across the mount and bound from those descriptors.
inline std::string tmpfs_over(const std::string& folder, const std::string& options = "mode=0755") {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(folder, ec);
    std::vector<fs::path> under;
    for (const auto& kept : folders_to_keep())
        if (std::mismatch(target.begin(), target.end(), kept.begin(), kept.end()).first == target.end())
            under.push_back(kept);
    const auto word = [](const fs::path& path) {
        std::string out = "'";
        for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // Descriptors from 3: folders_to_keep() gives at most seven, and a POSIX
    // shell names descriptors up to 9.
    std::string script;
    std::string close;
    for (size_t i = 0; i < under.size(); ++i) {
        script += "exec " + std::to_string(3 + i) + "<" + word(under[i]) + " && ";
        close += " " + std::to_string(3 + i) + "<&-";
    }
    script += "mount -t tmpfs -o " + options + " corvane-test " + word(target);
    for (size_t i = 0; i < under.size(); ++i)
        script += " && mkdir -p " + word(under[i]) + " && mount --no-canonicalize --bind /proc/self/fd/" +
                  std::to_string(3 + i) + " " + word(under[i]);
    if (!close.empty()) script += " && exec" + close;
    return script;
}

}  // namespace test_support
