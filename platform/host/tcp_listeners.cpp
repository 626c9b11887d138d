#include "platform/tcp_listeners.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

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

// The fields of a socket table's row that the readers here look at.
struct Row {
    std::string local, remote, state, uid, inode;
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
        std::string slot, queues, timer, retransmits, timeout;
        Row row;
        if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> row.uid >>
              timeout >> row.inode)) {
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

// An address as the tables write it: each 32-bit word of the address in
// network order, printed as the machine holds it in memory.
[[nodiscard]] std::string table_word(const std::array<unsigned char, 4>& bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), bytes.size());
    return fmt::format("{:08X}", word);
}

[[nodiscard]] std::array<unsigned char, 4> network_bytes(std::uint32_t address) {
    return {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
            static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
}

// "ADDRESS:PORT" of an IPv4 end in the IPv4 table, and as a v4-mapped
// address in the IPv6 one (where an IPv6 socket that reached 127.0.0.1 is).
[[nodiscard]] std::string v4_end(std::uint32_t address, std::uint16_t port) {
    return fmt::format("{}:{:04X}", table_word(network_bytes(address)), port);
}
[[nodiscard]] std::string mapped_end(std::uint32_t address, std::uint16_t port) {
    return fmt::format("0000000000000000{}{}:{:04X}", table_word({0, 0, 0xFF, 0xFF}),
                       table_word(network_bytes(address)), port);
}

// The owner of the row whose ends are `local` and `remote`, when a process
// still holds that socket (a socket no file refers to has inode 0, and
// the table shows a lingering one as root's); none when no such row is
// found. False when the table cannot be read.
[[nodiscard]] bool find_owner(const char* table, const std::string& local, const std::string& remote,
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

}  // namespace

bool peer_is_this_user(const Connection& connection) {
    std::optional<std::uint32_t> owner;
    // The peer's row has the peer's end as its local one.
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

bool loopback_port_held_by(uint16_t port, std::int32_t pid) {
    std::set<std::string> inodes;
    if (!collect("/proc/net/tcp", port, inodes, true)) return false;
    if (!collect("/proc/net/tcp6", port, inodes, false)) return false;
    if (inodes.empty()) return false;

    std::set<std::string> held;
    std::error_code ec;
    const std::filesystem::path fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
        if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
        held.insert(target.substr(8, target.size() - 9));
    }
    if (ec) return false;
    for (const auto& inode : inodes) {
        if (!held.contains(inode)) return false;
    }
    return true;
}

}  // namespace platform::tcp_listeners
