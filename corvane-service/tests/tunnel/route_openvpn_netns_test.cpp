// The routes of an OpenVPN tunnel that just came up, in a network namespace
// of the test's own, this process holding the tunnel's device as OpenVPN
// would and answering for its management log: a configuration that takes
// options from the server is routed only from a push that can be read.

#include "support/run_async.hpp"

#include "tunnel/vpn_handler.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/service_names.hpp"

namespace {

using test_support::run_async;

const std::string kUp = "1797553757,,Initialization Sequence Completed\r\n";

TEST(RouteOpenVpn, AConfigurationThatPullsIsRoutedOnlyFromAPushThatCanBeRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int device = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(device, 0) << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "tun0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(device, TUNSETIFF, &request), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.98.0.2/24 dev tun0 && ip link set tun0 up"), 0);

    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> log;  // none: the interface did not answer
        std::string error;               // empty: routed
    };
    const std::string push =
        "1797553757,,PUSH: Received control message: 'PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 1'\r\n";
    const std::vector<Case> cases = {
        {"a push", "client\n", push + kUp + "END\r\n", ""},
        {"no push in the log", "client\n", kUp + "END\r\n", "OpenVPN: what the server pushed could not be read"},
        {"no answer", "pull\n", std::nullopt, "OpenVPN: what the server pushed could not be read"},
        {"nothing to pull", "dev tun\nroute 10.1.0.0 255.255.0.0\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel::VpnHandler handler;
        handler.openvpn_log = [&](std::string, std::int32_t) -> asio::awaitable<std::optional<std::string>> {
            co_return c.log;
        };
        auto routed = run_async(handler.route_openvpn(c.config, static_cast<std::int32_t>(::getpid()), "198.51.100.1"));
        const std::string shown = routed ? "" : routed.error();
        EXPECT_EQ(shown, c.error);
        const bool made = std::system("ip route show 10.1.0.0/16 proto 89 | grep -q 'dev tun0'") == 0;
        EXPECT_EQ(made, c.error.empty());
        platform::tunnel_routes::remove_all();
    }
    ::close(device);
}

}  // namespace
