/*
 * Checks interface lookup by name and octet counting against real kernel interfaces, inside a
 * network namespace the test makes for itself.
 */
#include "platform/if_counters.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Counters come from the caller's own network namespace.
TEST(InterfaceCounters, SeenFromTheCallersNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The calling thread stays in the new namespace, and the shell started below inherits it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // Loopback starts down in a new namespace, and the send below needs it up.
    ASSERT_EQ(std::system("ip link set lo up && ip link add cvc0 type veth peer name cvc1"), 0);

    EXPECT_TRUE(platform::if_counters::query("cvc0").has_value());
    // A bare prefix of cvc0 and cvc1 must match neither.
    EXPECT_FALSE(platform::if_counters::query("cvc").has_value());
    EXPECT_FALSE(platform::if_counters::query("").has_value());
    EXPECT_FALSE(platform::if_counters::query("../lo").has_value());

    auto before = platform::if_counters::query("lo");
    ASSERT_TRUE(before.has_value());
    // 100 bytes of UDP over loopback count both ways.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char payload[100] = {};
    ASSERT_EQ(::sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
    ::close(s);
    auto after = platform::if_counters::query("lo");
    ASSERT_TRUE(after.has_value());
    // A lower bound: UDP and IPv4 headers alone make the datagram 128 bytes.
    EXPECT_GE(after->out_octets - before->out_octets, 100u);
    EXPECT_GE(after->in_octets - before->in_octets, 100u);
}
