// peer_owner_checks ROWS: the sign-in listener's owner check of one
// accepted loopback connection, timed with about ROWS sockets in the
// machine's TCP tables (grown with loopback connections of the tool's
// own), beside the whole-table read it replaced. Prints one line: the rows
// the tables held, then checks per second and microseconds per check, the
// kernel's exact lookup first, the table read second.

#include "platform/tcp_listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::tcp_listeners::Connection;

// Each way is timed for at least this long and this many checks.
constexpr auto kTimedAtLeast = std::chrono::seconds(2);
constexpr int kChecksAtLeast = 20;
constexpr int kMostRows = 100'000;
// Descriptors beyond the connections' own: the tables, the netlink socket.
constexpr rlim_t kSpareDescriptors = 64;

// The check as the listener made it before: the peer's row looked for in
// /proc/net/tcp, then in /proc/net/tcp6, each read and split line by line.
namespace table_read {

struct Row {
    std::string local, remote, uid, inode;
};

bool read_rows(const char* table, bool required, const std::function<bool(const Row&)>& visit) {
    std::ifstream in(table);
    if (!in) return !required;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, state, queues, timer, retransmits, timeout;
        Row row;
        if (!(fields >> slot >> row.local >> row.remote >> state >> queues >> timer >> retransmits >> row.uid >>
              timeout >> row.inode)) {
            continue;
        }
        if (!visit(row)) break;
    }
    return true;
}

std::string table_word(const std::array<unsigned char, 4>& bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), bytes.size());
    return fmt::format("{:08X}", word);
}

std::array<unsigned char, 4> network_bytes(std::uint32_t address) {
    return {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
            static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
}

std::string v4_end(std::uint32_t address, std::uint16_t port) {
    return fmt::format("{}:{:04X}", table_word(network_bytes(address)), port);
}

std::string mapped_end(std::uint32_t address, std::uint16_t port) {
    return fmt::format("0000000000000000{}{}:{:04X}", table_word({0, 0, 0xFF, 0xFF}),
                       table_word(network_bytes(address)), port);
}

bool find_owner(const char* table, const std::string& local, const std::string& remote,
                std::optional<std::uint32_t>& owner, bool required) {
    return read_rows(table, required, [&](const Row& row) {
        if (row.local != local || row.remote != remote || row.inode == "0") return true;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(row.uid.data(), row.uid.data() + row.uid.size(), value);
        if (ec != std::errc() || end != row.uid.data() + row.uid.size()) return true;
        owner = value;
        return false;
    });
}

bool peer_is_this_user(const Connection& connection) {
    std::optional<std::uint32_t> owner;
    if (!find_owner("/proc/net/tcp", v4_end(connection.peer_address, connection.peer_port),
                    v4_end(connection.local_address, connection.local_port), owner, true)) {
        return false;
    }
    if (!owner && !find_owner("/proc/net/tcp6", mapped_end(connection.peer_address, connection.peer_port),
                              mapped_end(connection.local_address, connection.local_port), owner, false)) {
        return false;
    }
    return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace table_read

// Rows of both tables, headers left out.
int table_rows() {
    int rows = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) ++rows;
    }
    return rows;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    return at;
}

// Checks per second and microseconds per check of `check` over the
// connections in turn; every check must find the connection this user's.
std::optional<std::pair<double, double>> time_checks(const std::vector<Connection>& connections,
                                                     bool (*check)(const Connection&)) {
    const auto start = Clock::now();
    int done = 0;
    while (done < kChecksAtLeast || Clock::now() - start < kTimedAtLeast) {
        if (!check(connections[static_cast<std::size_t>(done) % connections.size()])) return std::nullopt;
        ++done;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return std::pair{done / seconds, seconds * 1e6 / done};
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc == 2 ? std::atoi(argv[1]) : 0;
    if (rows < 1 || rows > kMostRows) {
        std::fputs("usage: peer_owner_checks ROWS (1 to 100000)\n", stderr);
        return 2;
    }
    // Two rows per connection: a child holds the connecting ends, this
    // process the accepted ones, as the listener does.
    const int count = (rows - table_rows()) / 2;
    if (count < 1) {
        std::fprintf(stderr, "peer_owner_checks: the tables already hold %d rows\n", table_rows());
        return 1;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(count) + kSpareDescriptors) {
        std::fprintf(stderr, "peer_owner_checks: %d descriptors are not allowed\n", count);
        return 1;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    socklen_t size = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        std::perror("peer_owner_checks: listener");
        return 1;
    }
    int done[2];
    if (::pipe(done) != 0) return 1;
    // This program starts no thread, so the child may allocate as it likes.
    const pid_t clients = ::fork();
    if (clients == 0) {
        ::close(done[1]);
        std::vector<int> held;
        for (int i = 0; i < count; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(1);
            held.push_back(client);
        }
        char ignored;
        (void)!::read(done[0], &ignored, 1);  // until the parent is done
        ::_exit(0);
    }
    ::close(done[0]);
    std::vector<Connection> connections;
    std::vector<int> held;
    while (static_cast<int>(connections.size()) < count) {
        sockaddr_in peer{};
        size = sizeof peer;
        const int server = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (server < 0) {
            std::perror("peer_owner_checks: accept");
            return 1;
        }
        held.push_back(server);
        connections.push_back(
            {ntohl(at.sin_addr.s_addr), ntohs(at.sin_port), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)});
    }

    const int measured_rows = table_rows();
    const auto exact = time_checks(connections, platform::tcp_listeners::peer_is_this_user);
    const auto whole = time_checks(connections, table_read::peer_is_this_user);
    ::close(done[1]);
    ::waitpid(clients, nullptr, 0);
    if (!exact || !whole) {
        std::fputs("peer_owner_checks: a check did not find this user's own connection\n", stderr);
        return 1;
    }
    std::printf("%d %.0f %.2f %.1f %.0f\n", measured_rows, exact->first, exact->second, whole->first, whole->second);
    return 0;
}
