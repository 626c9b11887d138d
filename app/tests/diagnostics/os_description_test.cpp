/*
 * Checks the one-line system description in two stages. A table first drives describe_os, which
 * turns product, version and build strings into the line and touches no file. Then os_description
 * is run on small release files, with the kernel release from uname expected in the build's place.
 * A file that cannot be found gives a fixed text instead of a line with empty fields.
 */
#include "diagnostics/os_description.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace d = corvane_lib::diagnostics;
namespace fs = std::filesystem;

TEST(OsDescription, TheWindows11RuleAndTheLine) {
    // From build 22000 each "Windows 10" in the product becomes "Windows 11": 21999 keeps the
    // name, 22000 changes it. The build must be a whole unsigned 32-bit number, so 4294967295
    // counts and 4294967296 does not. One leading plus is accepted; a space, a minus or a trailing
    // letter leaves the product alone.
    const struct {
        const char* product;
        const char* version;
        const char* build;
        const char* line;
    } cases[] = {
        {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (build 22631)"},
        {"Windows 10 Pro", "22H2", "22000", "Windows 11 Pro 22H2 (build 22000)"},
        {"Windows 10 Pro", "21H2", "21999", "Windows 10 Pro 21H2 (build 21999)"},
        {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (build 19045)"},
        {"Windows 10 Pro", "x", "+22631", "Windows 11 Pro x (build +22631)"},
        {"Windows 10 Pro", "x", " 22631", "Windows 10 Pro x (build  22631)"},
        {"Windows 10 Pro", "x", "-22631", "Windows 10 Pro x (build -22631)"},
        {"Windows 10 Pro", "x", "22631a", "Windows 10 Pro x (build 22631a)"},
        {"Windows 10 Pro", "x", "+", "Windows 10 Pro x (build +)"},
        {"Windows 10 Pro", "x", "4294967296", "Windows 10 Pro x (build 4294967296)"},  // past 32 bits
        {"Windows 10 / Windows 10", "", "4294967295", "Windows 11 / Windows 11  (build 4294967295)"},
        {"", "", "", "  (build )"},
        {"Debian GNU/Linux", "12", "6.1.0-18-amd64", "Debian GNU/Linux 12 (build 6.1.0-18-amd64)"},
    };
    for (const auto& c : cases) EXPECT_EQ(d::describe_os(c.product, c.version, c.build), c.line) << c.build;
}

TEST(OsDescription, FromTheReleaseFileAndTheKernel) {
    char name[] = "/tmp/cvosXXXXXX";
    const fs::path dir = ::mkdtemp(name);
    // NAME is used, not PRETTY_NAME. The values cover double quotes with escaped quotes inside,
    // and single quotes.
    std::ofstream(dir / "os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                         "NAME=\"Debian \\\"GNU\\\"/Linux\"\nVERSION_ID='12'\nID=debian\n";
    std::ofstream(dir / "bare") << "ID=debian\n";
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const std::string kernel = names.release;
    EXPECT_EQ(d::os_description(dir / "os-release"), "Debian \"GNU\"/Linux 12 (build " + kernel + ")");
    // A readable file without the two keys gives empty fields, hence the two leading spaces, and
    // not the fallback text.
    EXPECT_EQ(d::os_description(dir / "bare"), "  (build " + kernel + ")");
    EXPECT_EQ(d::os_description(dir / "missing"), "Windows (unknown version)");
    fs::remove_all(dir);
}
