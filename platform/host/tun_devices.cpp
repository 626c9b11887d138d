#include "platform/tun_devices.hpp"

#include "proc_descriptors.hpp"

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform::tun_devices {
namespace {

constexpr time_t kNetlinkAnswerLimitSeconds = 5;
constexpr const char* kTunDevice = "/dev/net/tun";
// The line of a TUN descriptor's fdinfo that names its device (empty while
// it is attached to none).
constexpr std::string_view kAttachedTo = "iff:\t";

// FNV-1a over 128 bits is plenty to tell devices apart; the GUID only has to
// be the same for every reader while the device lives.
[[nodiscard]] Guid derive_guid(const std::string& name, unsigned index) {
    std::string seed = fmt::format("corvane-interface:{}:{}", name, index);
    uint64_t h1 = 0xcbf29ce484222325ULL, h2 = 0x84222325cbf29ce4ULL;
    for (unsigned char c : seed) {
        h1 = (h1 ^ c) * 0x100000001b3ULL;
        h2 = (h2 ^ c) * 0x100000001b3ULL ^ (h1 >> 17);
    }
    Guid g{};
    for (int i = 0; i < 8; ++i) {
        g[i] = static_cast<uint8_t>(h1 >> (8 * i));
        g[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
    }
    g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // reads as a version-4 style GUID
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
    return g;
}

// Asks the driver itself: sysfs would show the interfaces of the namespace
// it was mounted in, not the caller's.
[[nodiscard]] bool is_tun(const char* name) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    req.ifr_data = reinterpret_cast<char*>(&info);
    bool tun = ::ioctl(sock, SIOCETHTOOL, &req) == 0 && std::strcmp(info.driver, "tun") == 0;
    ::close(sock);
    return tun;
}

// RTM_DELLINK removes the device whether it is persistent or still held by
// a process (whose descriptor then simply stops working).
[[nodiscard]] std::expected<void, std::string> delete_link(unsigned index) {
    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return std::unexpected(fmt::format("netlink: {}", std::strerror(errno)));
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_DELLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    std::expected<void, std::string> result = std::unexpected(std::string("netlink: no answer"));
    // The kernel answers at once; the limit only guards against a lost reply.
    timeval limit{kNetlinkAnswerLimitSeconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(sock, &request, sizeof request, 0) < 0) {
        result = std::unexpected(fmt::format("netlink: {}", std::strerror(errno)));
    } else {
        char buffer[512];
        ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
            const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (header->nlmsg_type == NLMSG_ERROR && error->error == 0) {
                result = {};
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                result = std::unexpected(fmt::format("cannot remove the device: {}", std::strerror(-error->error)));
            }
        }
    }
    ::close(sock);
    return result;
}

}  // namespace

bool driver_available() {
    struct stat st {};
    return ::stat(kTunDevice, &st) == 0 && S_ISCHR(st.st_mode);
}

std::vector<TunDevice> list() {
    std::vector<TunDevice> out;
    struct if_nameindex* all = ::if_nameindex();
    if (all == nullptr) return out;
    for (struct if_nameindex* i = all; i->if_index != 0 && i->if_name != nullptr; ++i) {
        if (is_tun(i->if_name)) out.push_back({i->if_name, i->if_index, derive_guid(i->if_name, i->if_index)});
    }
    if_freenameindex(all);
    return out;
}

std::vector<TunDevice> held_by(std::int32_t pid) {
    std::vector<TunDevice> out;
    auto descriptors = host::open_descriptors(pid);
    if (!descriptors) return out;
    for (const auto& [number, target] : *descriptors) {
        if (target != kTunDevice) continue;
        auto info = host::descriptor_info(pid, number);
        if (!info) continue;
        const auto at = info->find(kAttachedTo);
        if (at == std::string::npos || (at != 0 && (*info)[at - 1] != '\n')) continue;
        const auto from = at + kAttachedTo.size();
        const std::string name = info->substr(from, info->find('\n', from) - from);
        if (name.empty()) continue;
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0 || !is_tun(name.c_str())) continue;
        const bool listed = std::ranges::any_of(out, [&](const TunDevice& d) { return d.index == index; });
        if (!listed) out.push_back({name, index, derive_guid(name, index)});
    }
    return out;
}

std::optional<Guid> interface_guid(const std::string& alias) {
    unsigned index = if_nametoindex(alias.c_str());
    if (index == 0) return std::nullopt;
    return derive_guid(alias, index);
}

std::string guid_text(const Guid& g) {
    return fmt::format(
        "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
        g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

std::expected<void, std::string> remove(const Guid& guid) {
    for (const auto& device : list()) {
        if (device.guid == guid) return delete_link(device.index);
    }
    return std::unexpected(std::string("no such device"));
}

}  // namespace platform::tun_devices
