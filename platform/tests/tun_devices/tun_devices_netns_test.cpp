#include "platform/process.hpp"
#include "platform/tun_devices.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Which TUN devices a process holds, in a network namespace of the test's
// own: only the one its descriptor is attached to, never a device of the
// same kind that someone else made or a descriptor attached to none.
TEST(TunDevices, AProcessHoldsOnlyTheDeviceItsDescriptorIsAttachedTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // Made the way an administrator makes one: persistent, held by nobody.
    ASSERT_EQ(std::system("ip tuntap add dev loose-tun mode tun"), 0);

    const int held = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "held-tun", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(held, TUNSETIFF, &request), 0) << std::strerror(errno);
    const int unattached = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(unattached, 0);

    const auto devices = platform::tun_devices::held_by(static_cast<std::int32_t>(::getpid()));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "held-tun");
    EXPECT_EQ(devices[0].index, if_nametoindex("held-tun"));
    EXPECT_EQ(devices[0].guid, platform::tun_devices::interface_guid("held-tun"));

    // Another process holds none of them; no process, nothing.
    platform::process::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    auto other = platform::process::spawn(sleeper);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(platform::tun_devices::held_by(other->pid()).empty());
    ASSERT_TRUE(other->terminate().has_value());
    EXPECT_TRUE(other->wait().has_value());
    EXPECT_TRUE(platform::tun_devices::held_by(0).empty());

    ::close(unattached);
    ::close(held);
    EXPECT_TRUE(platform::tun_devices::held_by(static_cast<std::int32_t>(::getpid())).empty());
}
