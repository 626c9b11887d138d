#pragma once
// Test traffic between network namespaces a test made: echo servers on
// the test's own addresses, and exchanges that tell an answer from a drop
// by the machine's own filters without waiting for time to pass.

#include "support/fork_alone.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support::traffic {

using namespace std::chrono_literals;

// Bounds, not pauses: each wait ends at its event.
inline constexpr auto kWaitLimit = 20s;
inline constexpr int kAnswerLimitSeconds = 10;

struct Output {
    int status = -1;
    std::string out;
};

inline Output shell(const std::string& command) {
    Output o;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int st = ::pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What became of one exchange: an answer came back, or the machine's own
// filters dropped it.
enum class Outcome { answered, dropped, failed };

inline std::ostream& operator<<(std::ostream& os, Outcome o) {
    return os << (o == Outcome::answered ? "answered" : o == Outcome::dropped ? "dropped" : "failed");
}

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

inline Address address(const std::string& ip, uint16_t port) {
    Address a;
    if (ip.find(':') != std::string::npos) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &s->sin6_addr);
        a.size = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &s->sin_addr);
        a.size = sizeof *s;
    }
    return a;
}

// How many packets the kernel's rules with this display name have taken.
inline uint64_t counted(const std::string& name) {
    std::istringstream lines(shell("nft list ruleset").out);
    uint64_t total = 0;
    const std::string tail = " " + name + "\"";
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find("counter packets ");
        if (at == std::string::npos || line.find(tail) == std::string::npos) continue;
        total += std::stoull(line.substr(at + 16));
    }
    return total;
}

[[nodiscard]] inline Outcome echoed(int fd) {
    const char ping[] = "ping";
    if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ping))
        return errno == EPERM ? Outcome::dropped : Outcome::failed;
    char answer[16] = {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerLimitSeconds * 1000) != 1) return Outcome::failed;
    ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    return n == static_cast<ssize_t>(sizeof ping) && std::memcmp(answer, ping, n) == 0 ? Outcome::answered
                                                                                       : Outcome::failed;
}

// The kernel refuses a dropped datagram at once (EPERM); a dropped SYN is
// only retried, so a TCP attempt ends when the rule that must drop it has
// counted it, or when it connects.
inline Outcome exchange(const std::string& ip, uint16_t port, int type, const std::string& drop_rule) {
    const Address to = address(ip, port);
    int fd = ::socket(to.storage.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Outcome::failed;
    auto result = [&](Outcome o) {
        ::close(fd);
        return o;
    };
    const uint64_t before = drop_rule.empty() ? 0 : counted(drop_rule);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.size) != 0) {
        if (errno == EPERM) return result(Outcome::dropped);
        if (errno != EINPROGRESS) return result(Outcome::failed);
        const bool connected = wait_until([&] {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 10) == 1) return true;
            return !drop_rule.empty() && counted(drop_rule) > before;
        });
        pollfd p{fd, POLLOUT, 0};
        if (!connected) return result(Outcome::failed);
        if (::poll(&p, 1, 0) != 1) return result(Outcome::dropped);
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) return result(Outcome::failed);
    }
    return result(echoed(fd));
}

inline Outcome tcp(const std::string& ip, uint16_t port, const std::string& drop_rule = "") {
    return exchange(ip, port, SOCK_STREAM, drop_rule);
}
inline Outcome udp(const std::string& ip, uint16_t port) { return exchange(ip, port, SOCK_DGRAM, ""); }

// Echo servers on every address of the namespace this child enters. A
// fork: only while no other thread runs (see fork_alone).
class EchoServers {
public:
    EchoServers(const std::string& netns_path, std::vector<uint16_t> ports, std::vector<std::string> udp_addresses) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = fork_alone();
        if (pid_ < 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        if (pid_ == 0) {
            ::close(ready[0]);
            serve(netns_path, ports, udp_addresses, ready[1]);
            ::_exit(1);
        }
        ::close(ready[1]);
        char c = 0;
        ready_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~EchoServers() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    [[noreturn]] static void serve(const std::string& netns_path, const std::vector<uint16_t>& ports,
                                   const std::vector<std::string>& udp_addresses, int ready) {
        if (!netns_path.empty()) {
            int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
        }
        std::vector<pollfd> fds;
        std::vector<bool> stream;
        auto listen_on = [&](const std::string& ip, uint16_t port, int type) {
            const Address at = address(ip, port);
            int fd = ::socket(at.storage.ss_family, type | SOCK_CLOEXEC, 0);
            int zero = 0, one = 1;
            if (at.storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.storage), at.size) != 0) ::_exit(1);
            if (type == SOCK_STREAM && ::listen(fd, 16) != 0) ::_exit(1);
            fds.push_back({fd, POLLIN, 0});
            stream.push_back(type == SOCK_STREAM);
        };
        for (uint16_t port : ports) {
            listen_on("::", port, SOCK_STREAM);
            // One socket per address, so each answer leaves from the address asked.
            for (const auto& ip : udp_addresses) listen_on(ip, port, SOCK_DGRAM);
        }
        char ok = 'y';
        (void)!::write(ready, &ok, 1);
        ::close(ready);
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                char buf[512];
                if (stream[i]) {
                    int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    timeval limit{kAnswerLimitSeconds, 0};
                    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n > 0) (void)!::send(c, buf, n, MSG_NOSIGNAL);
                    ::close(c);
                } else {
                    sockaddr_storage from{};
                    socklen_t len = sizeof from;
                    ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                    if (n > 0) (void)!::sendto(fds[i].fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        }
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace test_support::traffic
