// Who holds a listening loopback port, and who the other end of a loopback
// connection is.

#include "platform/tcp_listeners.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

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

// Connects to 127.0.0.1:`port` from an IPv4 socket, or from an IPv6 one
// through the mapped address.
int connect_to(uint16_t port, int family) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &at.sin6_addr);
        at.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The accepted end of a connection as the listener's side sees it.
platform::tcp_listeners::Connection accepted(int listener, int& fd) {
    sockaddr_in peer{}, local{};
    socklen_t size = sizeof peer;
    fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
}

// Another user's process holding a connection until told to end.
struct ForeignPeer {
    pid_t pid = -1;
    int release = -1;
    bool connected = false;
    explicit ForeignPeer(uint16_t port) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls (connect_to makes no allocation
            // for IPv4) until _exit: safe whatever other threads ran here.
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            const int fd = connect_to(port, AF_INET);
            const char byte = fd >= 0 ? 1 : 0;
            (void)!::write(ready[1], &byte, 1);
            char ignored;
            (void)!::read(hold[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release = hold[1];
        char byte = 0;
        connected = ::read(ready[0], &byte, 1) == 1 && byte == 1;
        ::close(ready[0]);
    }
    ~ForeignPeer() {
        if (release >= 0) ::close(release);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    static constexpr uid_t kNobody = 65534;
};

TEST(TcpPeers, TheOtherEndOfALoopbackConnectionIsOursOnlyWhileOneOfOurSocketsHoldsIt) {
    const struct {
        const char* name;
        int family;
        bool closed_first;
        bool ours;
    } cases[] = {
        {"our IPv4 socket", AF_INET, false, true},
        {"our IPv6 socket through the mapped address", AF_INET6, false, true},
        {"our socket, closed since", AF_INET, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket listener(AF_INET, true);
        const int client = connect_to(listener.port, c.family);
        ASSERT_GE(client, 0);
        if (c.closed_first) ::close(client);
        int server = -1;
        const auto connection = accepted(listener.fd, server);
        EXPECT_EQ(platform::tcp_listeners::peer_is_this_user(connection), c.ours);
        ::close(server);
        if (!c.closed_first) ::close(client);
    }
}

// With no socket at the peer's end, the kernel's lookup of that end finds a
// listener there instead: ours, but not the peer.
TEST(TcpPeers, AListenerAtThePeersEndIsNotAPeer) {
    Socket listener(AF_INET, true);
    Socket unused(AF_INET, false);
    const platform::tcp_listeners::Connection gone{INADDR_LOOPBACK, unused.port, INADDR_LOOPBACK, listener.port};
    EXPECT_FALSE(platform::tcp_listeners::peer_is_this_user(gone));
}

TEST(TcpPeers, AnotherUsersSocketIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Socket listener(AF_INET, true);
    ForeignPeer peer(listener.port);
    ASSERT_TRUE(peer.connected);
    int server = -1;
    EXPECT_FALSE(platform::tcp_listeners::peer_is_this_user(accepted(listener.fd, server)));
    ::close(server);
}

}  // namespace
