#include "platform/tcp_listeners.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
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

// The inodes of listening sockets in one table that accept 127.0.0.1:port;
// false when the table cannot be read (IPv6 may be absent: an empty table).
[[nodiscard]] bool collect(const char* table, uint16_t port, std::set<std::string>& inodes, bool required) {
    std::ifstream in(table);
    if (!in) return !required;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode)) {
            continue;
        }
        if (state != kListenState) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned value = 0;
        const auto port_text = std::string_view(local).substr(colon + 1);
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value, 16);
        if (ec != std::errc() || value != port) continue;
        if (!accepts_loopback_v4(std::string_view(local).substr(0, colon))) continue;
        inodes.insert(inode);
    }
    return true;
}

}  // namespace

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
