// The default-gateway probe: the reading of the route table text, and a
// run of a fake `route` program that prints fixed text.

#include "vpn/default_gateway.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using corvane_core::vpn::default_ipv4_gateway;
using corvane_core::vpn::parse_default_gateway;

constexpr const char* kWindowsTable =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Ethernet\r\n"
    "===========================================================================\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

TEST(DefaultGateway, ReadsTheFirstQualifyingRow) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> gateway;
    } cases[] = {
        {"the Windows layout", kWindowsTable, "192.168.1.1"},
        {"mixed blanks", " \t0.0.0.0 \t 0.0.0.0\t\t192.168.1.1 \u00a0192.168.1.20  25", "192.168.1.1"},
        {"Unicode white space", "0.0.0.0\u30000.0.0.0\u2003On-link 10.0.0.2 5\n", "On-link"},
        {"On-link returned as text", "0.0.0.0 0.0.0.0 On-link 10.0.0.2 5\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 9\n",
         "On-link"},
        {"all-zero row skipped", "0.0.0.0 0.0.0.0 0.0.0.0 10.0.0.2 5\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 9\n",
         "10.0.0.1"},
        {"cut-off row ignored", "0.0.0.0 0.0.0.0\n", std::nullopt},
        {"cut-off, then a persistent route", "0.0.0.0   0.0.0.0\nPersistent Routes:\n 0.0.0.0 0.0.0.0 172.16.0.1 1\n",
         "172.16.0.1"},
        {"other destinations only", "10.0.0.0 255.0.0.0 10.0.0.1 10.0.0.2 5\n", std::nullopt},
        {"a prefix of the address is no match", "0.0.0.00 0.0.0.0 10.0.0.1 x 1\n", std::nullopt},
        {"nothing", "", std::nullopt},
        {"invalid UTF-8 around the row", "\xff\xfe\n0.0.0.0 0.0.0.0 192.0.2.1\xff 1\n", "192.0.2.1\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_default_gateway(c.text), c.gateway);
    }
}

class RouteProgram : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is closed before the path is returned; a script still
    // open for writing could not be executed. Each call writes to the same path and replaces the
    // script before it.
    std::filesystem::path fake_route(const std::string& script) {
        const auto path = dir_.path() / "route";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    core_test::TempDir dir_;
};

// Wrong arguments would exit with 3 and print nothing, giving no gateway. The route row comes
// after about 53 KB of padding, and neither the text on stderr nor exit status 1 may discard it.
TEST_F(RouteProgram, RunsPrintForTheDefaultRouteAndReadsAllItsOutput) {
    // Answers only the exact arguments; a large head proves the whole output is read.
    const auto route = fake_route(
        "[ \"$1 $2 $#\" = \"print 0.0.0.0 2\" ] || exit 3\n"
        "i=0; while [ $i -lt 3000 ]; do echo \"padding line $i\"; i=$((i+1)); done\n"
        "printf '          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\\r\\n'\n"
        "echo 'complaint' >&2\n"
        "exit 1\n");
    EXPECT_EQ(default_ipv4_gateway(route), "192.168.1.1");
}

// A missing executable and a program that prints no route row give the same empty result. The exit
// status is not what decides the second case, as the test above also exits with 1 and still yields
// a gateway.
TEST_F(RouteProgram, AProgramThatCannotRunGivesNone) {
    EXPECT_EQ(default_ipv4_gateway(dir_.path() / "no-such-route"), std::nullopt);
    EXPECT_EQ(default_ipv4_gateway(fake_route("echo 'The requested operation failed'\nexit 1\n")), std::nullopt);
}

}  // namespace
