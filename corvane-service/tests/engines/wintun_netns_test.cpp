#include "common/log.hpp"
#include "engines/locate.hpp"
#include "engines/wintun.hpp"
#include "platform/tun_devices.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "support/service_names.hpp"

namespace {

// Each test process gets a network namespace of its own, so the TUN devices
// made here never touch the machine's own interfaces.
class WintunCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!isolated_) {
            ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
            isolated_ = true;
        }
        sink_ = std::make_shared<corvane_common::logging::MemorySink>();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }

    // A device the way a crashed engine leaves it (persistent), or still
    // held by a live process (the returned descriptor).
    static int make_tun(const char* name, bool persistent) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
        EXPECT_EQ(::ioctl(fd, TUNSETIFF, &req), 0) << std::strerror(errno);
        if (!persistent) return fd;
        EXPECT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0);
        ::close(fd);
        return -1;
    }
    static void make_persistent_tun(const char* name) { make_tun(name, true); }

    static inline bool isolated_ = false;
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
    const CommandRunner runner_;
};

}  // namespace

TEST_F(WintunCleanup, NoDeviceOfOursRunsNothing) {
    EXPECT_FALSE(engines::remove_wintun_device(runner_, std::nullopt));
    EXPECT_FALSE(engines::remove_wintun_device(runner_, platform::tun_devices::Guid{}));
    EXPECT_TRUE(sink_->messages().empty());
}

// The device the engine held went; an administrator's device of the same
// name made afterwards is not it, and nothing of it is touched.
TEST_F(WintunCleanup, AnotherDeviceOfTheNameIsNotOurs) {
    const int held = make_tun("corvane-tun", false);
    const auto ours = engines::held_tun(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours, platform::tun_devices::interface_guid("corvane-tun"));
    ::close(held);
    ASSERT_EQ(if_nametoindex("corvane-tun"), 0u);

    make_persistent_tun("corvane-tun");
    EXPECT_EQ(engines::held_tun(static_cast<std::int32_t>(::getpid())), std::nullopt);
    EXPECT_FALSE(engines::remove_wintun_device(runner_, ours));
    EXPECT_NE(if_nametoindex("corvane-tun"), 0u);
    EXPECT_TRUE(sink_->messages().empty());
    ASSERT_EQ(std::system("ip link delete corvane-tun"), 0);
}

TEST_F(WintunCleanup, OurDeviceIsRemovedOthersStay) {
    make_persistent_tun("corvane-tun");
    make_persistent_tun("other-tun");
    const auto guid = platform::tun_devices::interface_guid("corvane-tun");
    ASSERT_TRUE(guid.has_value());
    const std::string instance = "SWD\\WINTUN\\" + platform::tun_devices::guid_text(*guid);

    // The registry view reads the device's class entry back to its GUID.
    auto driver = engines::reg_query_value(runner_, "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + instance, "driver");
    ASSERT_TRUE(driver.has_value());
    EXPECT_EQ(engines::reg_query_value(runner_, "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + *driver,
                                       "NetCfgInstanceId"),
              platform::tun_devices::guid_text(*guid));

    EXPECT_TRUE(engines::remove_wintun_device(runner_, guid));
    EXPECT_EQ(if_nametoindex("corvane-tun"), 0u);
    EXPECT_NE(if_nametoindex("other-tun"), 0u);
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"Removing our wintun device: " + instance});
}

TEST_F(WintunCleanup, DeviceStillHeldByAProcessIsRemovedToo) {
    const int held = make_tun("corvane-tun", false);
    EXPECT_TRUE(engines::remove_wintun_device(runner_, engines::held_tun(static_cast<std::int32_t>(::getpid()))));
    EXPECT_EQ(if_nametoindex("corvane-tun"), 0u);
    ::close(held);
}

TEST_F(WintunCleanup, NonTunInterfaceOfThatNameWarns) {
    // A device named like ours that is not a TUN device has a GUID but no driver entry.
    ASSERT_EQ(std::system("ip link add corvane-tun type veth peer name corvane-peer"), 0);
    const auto guid = platform::tun_devices::interface_guid("corvane-tun");
    EXPECT_FALSE(engines::remove_wintun_device(runner_, guid));
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"corvane-tun (" + platform::tun_devices::guid_text(*guid) +
                                                          ") exists but no matching Wintun device was found"});
}
