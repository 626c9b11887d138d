// Test tool: another local user's flood of a loopback port. Grows the
// machine's TCP tables by TABLE loopback connections of its own, then keeps
// QUEUED connections open to 127.0.0.1:PORT, each one that the listener
// closes replaced at once. Prints "flooding" once all are in the listener's
// queue, and when the port refuses a connection (its listener is gone)
// "closed N answered B": the connections the listener closed and the bytes
// it sent on them. Ends with 1 when the port still takes connections after
// LIMIT seconds.

#include "posix_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Descriptors beyond the connections' own.
constexpr rlim_t kSpareDescriptors = 64;
constexpr int kWaitSliceMs = 100;
constexpr int kMostEvents = 256;

// Its sockets end with a reset, so that neither end lingers in TIME_WAIT
// after the test.
void reset_on_close(int fd) {
    const linger abort{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    return at;
}

// A connection to `port`; -errno when it cannot be opened (-ECONNREFUSED:
// nothing listens there any more). A blocking one is in the listener's
// queue once this returns; a replacement does not wait for that.
int open_to(std::uint16_t port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -errno;
    reset_on_close(fd);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: loopback_flood PORT TABLE QUEUED LIMIT\n", stderr);
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    const long table = std::strtol(argv[2], nullptr, 10);
    const long queued = std::strtol(argv[3], nullptr, 10);
    const long limit = std::strtol(argv[4], nullptr, 10);
    if (port < 1 || port > 0xFFFF || table < 0 || queued < 1 || table + queued > 100'000 || limit < 1) return 2;
    const auto target = static_cast<std::uint16_t>(port);
    // Started from a test's fork, it would hold the test's listener open
    // past its close: another user holds none of its descriptors.
    if (::close_range(3, ~0U, 0) != 0) return 1;

    const rlim_t descriptors = static_cast<rlim_t>(2 * table + queued) + kSpareDescriptors;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_max < descriptors) {
        std::fputs("loopback_flood: too few descriptors allowed\n", stderr);
        return 1;
    }
    now.rlim_cur = descriptors;
    if (::setrlimit(RLIMIT_NOFILE, &now) != 0) return 1;

    // The table: connections to a listener of its own, both ends held.
    const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    socklen_t size = sizeof at;
    if (::bind(own, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(own, SOMAXCONN) != 0 ||
        ::getsockname(own, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        std::perror("loopback_flood: listener");
        return 1;
    }
    std::vector<int> held;
    for (long i = 0; i < table; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            std::perror("loopback_flood: table");
            return 1;
        }
        const int server = ::accept4(own, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) return 1;
        reset_on_close(client);
        reset_on_close(server);
        held.push_back(client);
        held.push_back(server);
    }

    const int events = ::epoll_create1(EPOLL_CLOEXEC);
    const auto watch = [&](int fd) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        return ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &e) == 0;
    };
    for (long i = 0; i < queued; ++i) {
        const int fd = open_to(target, true);
        if (fd < 0) {
            std::fprintf(stderr, "loopback_flood: port: %s\n", std::strerror(-fd));
            return 1;
        }
        if (!watch(fd)) return 1;
    }
    std::puts("flooding");
    std::fflush(stdout);

    // Every event is the listener's end: a close, a refusal, or an answer.
    long closed = 0, answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    std::array<epoll_event, kMostEvents> ready{};
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = platform::host::retry_on_eintr(
            [&] { return ::epoll_wait(events, ready.data(), static_cast<int>(ready.size()), kWaitSliceMs); });
        if (n < 0) return 1;
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            int error = 0;
            socklen_t error_size = sizeof error;
            (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size);
            std::array<char, 512> bytes{};
            for (ssize_t got; (got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT)) > 0;) answered += got;
            ::close(fd);
            const int again = error == ECONNREFUSED ? -ECONNREFUSED : open_to(target, false);
            if (again == -ECONNREFUSED) {
                std::printf("closed %ld answered %ld\n", closed, answered);
                return 0;
            }
            if (again < 0) {
                std::fprintf(stderr, "loopback_flood: reconnect: %s\n", std::strerror(-again));
                return 1;
            }
            ++closed;
            if (!watch(again)) return 1;
        }
    }
    std::fputs("loopback_flood: the port still listens\n", stderr);
    return 1;
}
