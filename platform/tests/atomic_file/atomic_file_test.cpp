// The one crash-safe writer: whole replacement, the rights asked for, and
// nothing of its own left behind when a step fails.

#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace af = platform::atomic_file;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-atomic-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The rights asked for are masked as any file creation is.
        old_mask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_mask_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
    mode_t old_mask_ = 022;
};

TEST_F(AtomicFile, CreatesThenReplacesWholeWithTheRightsAsked) {
    const fs::path file = dir_ / "record.txt";
    ASSERT_TRUE(af::write_replacing(file, "first, longer content", 0600));
    EXPECT_EQ(read(file), "first, longer content");
    EXPECT_EQ(mode_of(file), 0600u);
    ASSERT_TRUE(af::write_replacing(file, "second", 0644, ".tmp-42"));
    EXPECT_EQ(read(file), "second");
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(names(), std::vector<std::string>{"record.txt"});

    // A temporary file an earlier crash left with wider rights does not
    // pass them on.
    {
        std::ofstream stale(dir_ / "record.txt.tmp");
        stale << "stale";
    }
    fs::permissions(dir_ / "record.txt.tmp", fs::perms(0666));
    ASSERT_TRUE(af::write_replacing(file, "third", 0600));
    EXPECT_EQ(read(file), "third");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"record.txt"});
}

TEST_F(AtomicFile, AFailedStepLeavesTheOldFileAndNoTemporaryOne) {
    const struct {
        const char* name;
        std::string suffix;
    } cases[] = {{"default suffix", std::string(af::kTempSuffix)}, {"own suffix", ".tmp-7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final name is a folder: the rename fails after the write.
        const fs::path target = dir_ / "state.json";
        fs::create_directories(target / "in the way");
        auto written = af::write_replacing(target, "new", 0644, c.suffix);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, EISDIR);
        EXPECT_EQ(written.error().text(), "Is a directory (os error 21)");
        EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
        fs::remove_all(target);
    }
    // A link at the temporary name is refused and left alone.
    const fs::path kept = dir_ / "kept";
    std::ofstream(kept) << "old";
    fs::create_symlink(dir_ / "elsewhere", dir_ / "kept.tmp");
    auto written = af::write_replacing(kept, "new", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Too many levels of symbolic links");
    EXPECT_EQ(read(kept), "old");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "kept.tmp"));
}

}  // namespace
