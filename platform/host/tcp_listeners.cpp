#include "platform/tcp_listeners.hpp"

#include "platform/process.hpp"

#include "posix_io.hpp"
#include "proc_descriptors.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::tcp_listeners {

namespace {

constexpr std::string_view kListenState = "0A";

// Local addresses (as the tables write them) at which a listener accepts
// a connection to 127.0.0.1: the address itself, any IPv4 address, and in
// the IPv6 table the unspecified address and the mapped loopback address.
[[nodiscard]] bool accepts_loopback_v4(std::string_view address) {
    return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000" ||
           address == "0000000000000000FFFF00000100007F";
}

// The fields of a socket table's row that the listener lookup looks at.
struct Row {
    std::string local, state, inode;
};

// Hands `visit` each row of one table until it returns false; false when
// the table cannot be read (IPv6 may be absent: an empty table).
[[nodiscard]] bool read_rows(const char* table, bool required, const std::function<bool(const Row&)>& visit) {
    std::ifstream in(table);
    if (!in) return !required;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, remote, queues, timer, retransmits, uid, timeout;
        Row row;
        if (!(fields >> slot >> row.local >> remote >> row.state >> queues >> timer >> retransmits >> uid >> timeout >>
              row.inode)) {
            continue;
        }
        if (!visit(row)) break;
    }
    return true;
}

// The inodes of listening sockets in one table that accept 127.0.0.1:port.
[[nodiscard]] bool collect(const char* table, uint16_t port, std::set<std::string>& inodes, bool required) {
    return read_rows(table, required, [&](const Row& row) {
        if (row.state != kListenState) return true;
        const auto colon = row.local.rfind(':');
        if (colon == std::string::npos) return true;
        unsigned value = 0;
        const auto port_text = std::string_view(row.local).substr(colon + 1);
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value, 16);
        if (ec != std::errc() || value != port) return true;
        if (accepts_loopback_v4(std::string_view(row.local).substr(0, colon))) inodes.insert(row.inode);
        return true;
    });
}

// The states of a socket that made a connection which is still under way.
// An exact lookup that finds no such socket falls back to a listener on the
// same address and port, which is not the peer.
constexpr std::uint32_t kConnectedStates = 1U << TCP_ESTABLISHED | 1U << TCP_FIN_WAIT1 | 1U << TCP_FIN_WAIT2 |
                                           1U << TCP_CLOSE_WAIT | 1U << TCP_CLOSING | 1U << TCP_LAST_ACK;
// The kernel answers an exact lookup before the request's send returns:
// the limit only bounds the read from a kernel that does not.
constexpr std::chrono::milliseconds kAnswerLimit{100};
// One socket's record with its default attributes fits many times over.
constexpr std::size_t kAnswerBytes = 8192;
constexpr std::uint32_t kRequestSequence = 1;

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The peer's own socket, whose local end is the peer's end: its source is
// the peer, its destination this end. The IPv4 lookup also finds an IPv6
// socket that reached this end through the mapped address: the kernel keeps
// both in one table.
[[nodiscard]] DiagRequest peer_socket_request(const Connection& connection) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = kRequestSequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = kConnectedStates;
    request.body.id.idiag_sport = htons(connection.peer_port);
    request.body.id.idiag_dport = htons(connection.local_port);
    request.body.id.idiag_src[0] = htonl(connection.peer_address);
    request.body.id.idiag_dst[0] = htonl(connection.local_address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// An IPv4 address as an IPv4 socket's record holds it, or as an IPv6
// socket's that reached it through the mapped address.
[[nodiscard]] bool same_address(const std::uint32_t (&field)[4], std::uint8_t family, std::uint32_t address) {
    if (family == AF_INET) return field[0] == htonl(address);
    return family == AF_INET6 && field[0] == 0 && field[1] == 0 && field[2] == htonl(0xFFFF) &&
           field[3] == htonl(address);
}

// The record's socket is the one asked for, not a listener the lookup fell
// back to, and a process still holds it (a socket no file refers to has
// inode 0, and a lingering one is shown as root's).
[[nodiscard]] bool is_held_peer(const inet_diag_msg& record, const Connection& connection) {
    return record.id.idiag_sport == htons(connection.peer_port) &&
           record.id.idiag_dport == htons(connection.local_port) &&
           same_address(record.id.idiag_src, record.idiag_family, connection.peer_address) &&
           same_address(record.id.idiag_dst, record.idiag_family, connection.local_address) &&
           record.idiag_state < 32 && (kConnectedStates & (1U << record.idiag_state)) != 0 && record.idiag_inode != 0;
}

// The owner of the peer's socket, asked of the kernel for that one socket:
// the cost does not grow with the number of sockets on the machine. None
// when there is no such socket or the answer cannot be had.
[[nodiscard]] std::optional<std::uint32_t> peer_owner(const Connection& connection) {
    const process::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;
    const DiagRequest request = peer_socket_request(connection);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (host::retry_on_eintr([&] {
            return ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                            sizeof kernel);
        }) != static_cast<ssize_t>(sizeof request)) {
        return std::nullopt;
    }
    if (host::poll_until(diag.get(), POLLIN, std::chrono::steady_clock::now() + kAnswerLimit) <= 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<unsigned char, kAnswerBytes> answer{};
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = host::retry_on_eintr([&] {
        return ::recvfrom(diag.get(), answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                          &from_size);
    });
    // Only the kernel's answer to this request counts; a socket that is not
    // there is answered with an error message.
    if (got < 0 || from.nl_pid != 0) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (!NLMSG_OK(header, static_cast<std::size_t>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_seq != kRequestSequence || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    inet_diag_msg record;
    std::memcpy(&record, NLMSG_DATA(header), sizeof record);
    if (!is_held_peer(record, connection)) return std::nullopt;
    return record.idiag_uid;
}

}  // namespace

bool peer_is_this_user(const Connection& connection) {
    const auto owner = peer_owner(connection);
    return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

bool loopback_port_held_by(uint16_t port, std::int32_t pid) {
    std::set<std::string> inodes;
    if (!collect("/proc/net/tcp", port, inodes, true)) return false;
    if (!collect("/proc/net/tcp6", port, inodes, false)) return false;
    if (inodes.empty()) return false;

    auto descriptors = host::open_descriptors(pid);
    if (!descriptors) return false;
    std::set<std::string> held;
    for (const auto& [number, target] : *descriptors) {
        if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
        held.insert(target.substr(8, target.size() - 9));
    }
    for (const auto& inode : inodes) {
        if (!held.contains(inode)) return false;
    }
    return true;
}

}  // namespace platform::tcp_listeners
