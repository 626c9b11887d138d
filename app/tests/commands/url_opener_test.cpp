// The system's link opener: a real handler program, started with the URL as
// its only argument.

#include "commands/url_opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using corvane_lib::commands::open_with_handler;

namespace {

class UrlOpener : public ::testing::Test {
protected:
    fs::path dir = [] {
        // mkdtemp replaces the X's in place, so it needs this writable string, and the path is
        // built from the name it filled in.
        std::string pattern = (fs::temp_directory_path() / "corvane-opener-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    ~UrlOpener() override { fs::remove_all(dir); }

    fs::path handler(const std::string& body) {
        const fs::path path = dir / "handler";
        // The temporary stream closes at the end of this statement; Linux refuses to execute a
        // script that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string read(const fs::path& path) {
        std::stringstream s;
        s << std::ifstream(path).rdbuf();
        return s.str();
    }
};

TEST_F(UrlOpener, TheHandlerGetsTheUrlAsItsOneArgument) {
    const fs::path seen = dir / "seen";
    // The script records its argument count and first argument. Its read returns on a line or the
    // end of input, so a handler left with a silent, open input would hang here.
    const auto path = handler("printf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'; read x; exit 0");
    EXPECT_TRUE(open_with_handler(path, "https://corvane.example/a b;$(id)"));
    EXPECT_EQ(read(seen), "1|https://corvane.example/a b;$(id)");
}

TEST_F(UrlOpener, FailuresGiveTheirCode) {
    // A non-zero exit status comes back as the error value. A program that is not there gives 2,
    // the value of ENOENT on Linux.
    EXPECT_EQ(open_with_handler(handler("exit 3"), "https://corvane.example/"), std::unexpected(uint64_t{3}));
    EXPECT_EQ(open_with_handler(dir / "missing", "https://corvane.example/"), std::unexpected(uint64_t{2}));
}

}  // namespace
