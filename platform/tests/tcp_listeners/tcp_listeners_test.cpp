// Who holds a listening loopback port.

#include "platform/tcp_listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A TCP socket on a free port of `address`, listening or only bound.
struct Socket {
    int fd = -1;
    uint16_t port = 0;
    Socket(int family, bool listening) {
        fd = ::socket(family, SOCK_STREAM, 0);
        if (family == AF_INET) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            socklen_t size = sizeof at;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
            port = ntohs(at.sin_port);
        } else {
            sockaddr_in6 at{};
            at.sin6_family = AF_INET6;
            at.sin6_addr = in6addr_any;
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            socklen_t size = sizeof at;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
            port = ntohs(at.sin6_port);
        }
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
        }
    }
    ~Socket() { ::close(fd); }
};

TEST(TcpListeners, ALoopbackListenerIsFoundWithItsOwner) {
    Socket v4(AF_INET, true);
    EXPECT_TRUE(platform::tcp_listeners::loopback_port_held_by(v4.port, ::getpid()));
    EXPECT_FALSE(platform::tcp_listeners::loopback_port_held_by(v4.port, ::getppid()));

    // A dual-stack listener on any address accepts 127.0.0.1 too.
    Socket any(AF_INET6, true);
    EXPECT_TRUE(platform::tcp_listeners::loopback_port_held_by(any.port, ::getpid()));
}

TEST(TcpListeners, ABoundSocketThatDoesNotListenHoldsNothing) {
    Socket bound(AF_INET, false);
    EXPECT_FALSE(platform::tcp_listeners::loopback_port_held_by(bound.port, ::getpid()));
}

}  // namespace
