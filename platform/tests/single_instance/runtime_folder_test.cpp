// The folder the instance's lock and socket live in when the session gives
// none: made private, and refused when someone else could reach into it.

#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;
namespace si = platform::single_instance;

namespace {

constexpr uid_t kNobody = 65534;

struct Saved {
    std::optional<std::string> value;
    Saved() {
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) value = v;
    }
    ~Saved() { value ? ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR"); }
};

}  // namespace

TEST(RuntimeFolder, TheFallbackIsMadePrivateAndRefusedWhenOthersCouldReachIt) {
    Saved saved;
    const struct {
        const char* name;
        const char* variable;  // null: unset
        std::function<void(const fs::path& folder)> prepare;
        bool root_only;
        bool accepted;
    } cases[] = {
        {"missing: made 0700", nullptr, [](const fs::path&) {}, false, true},
        {"a private folder of ours", nullptr, [](const fs::path& f) { ::mkdir(f.c_str(), 0700); }, false, true},
        {"open to everyone", nullptr,
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0777);
         },
         false, false},
        {"readable by the group", nullptr,
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0750);
         },
         false, false},
        {"another user's", nullptr,
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             (void)!::chown(f.c_str(), kNobody, kNobody);
         },
         true, false},
        {"a link to a private folder", nullptr,
         [](const fs::path& f) {
             ::mkdir((f.string() + "-target").c_str(), 0700);
             (void)!::symlink((f.string() + "-target").c_str(), f.c_str());
         },
         false, false},
        {"a relative variable is ignored", "relative/run", [](const fs::path&) {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        char name[] = "/tmp/cvrfXXXXXX";
        const fs::path base = ::mkdtemp(name);
        const fs::path folder = base / "run";
        c.variable ? ::setenv("XDG_RUNTIME_DIR", c.variable, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        c.prepare(folder);
        auto got = si::runtime_folder(folder);
        EXPECT_EQ(got.has_value(), c.accepted) << (got ? got->string() : got.error().text);
        if (got) {
            EXPECT_EQ(*got, folder);
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        fs::remove_all(base);
    }
}

TEST(RuntimeFolder, TheSessionsFolderWhenGiven) {
    Saved saved;
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    for (const auto& fallback : {std::optional<fs::path>("/nonexistent/run"), std::optional<fs::path>()}) {
        auto got = si::runtime_folder(fallback);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, fs::path("/run/user/4242"));
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(si::runtime_folder(std::nullopt));
}
