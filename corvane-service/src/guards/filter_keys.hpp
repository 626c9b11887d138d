#pragma once
// What the kill switch and the two guards share when they program the
// filtering platform: their fixed keys, the display-name scheme and the
// status texts.

#include "common/net.hpp"
#include "common_names.hpp"
#include "platform/wfp.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_service::guards {

namespace wfp {

using platform::wfp::Guid;
using platform::wfp::Status;

// Every object has a fixed, named key so that a dump explains itself and
// a clean-up finds everything.
namespace keys {
inline constexpr Guid kill_switch_first = Guid::from_ascii("VDNZNPSKCorvane!");
inline constexpr Guid kill_switch_second = Guid::from_ascii("VDNZNPSKCorvane@");
inline constexpr Guid bridge_sublayer = Guid::from_ascii("VDNZNPSKCorvane#");
inline constexpr Guid ipv6_guard = Guid::from_ascii("VDNZP6RGIPv6GRD!");
inline constexpr Guid dns_guard = Guid::from_ascii("VDNZNDGSDNSGUARD");

inline constexpr uint32_t kMaxBridgeFilterIndex = 4095;
// "VDNZNPTK" "Bridg" 0x00, then the index big-endian.
[[nodiscard]] Guid bridge_filter_key(uint16_t index);
}  // namespace keys

inline constexpr std::string_view kNamePrefix = "Corvane: ";
inline constexpr uint16_t kKillSwitchSublayerWeight = 0xFFFF;
inline constexpr uint16_t kIpv6GuardSublayerWeight = 0xFFFE;
inline constexpr uint16_t kDnsGuardSublayerWeight = 0xFFFD;
inline constexpr uint8_t kProtocolUdp = 17;

// "Corvane: " + name.
[[nodiscard]] std::string display_name(std::string_view name);

// Statuses as the error texts print them.
[[nodiscard]] int32_t signed_status(Status status);
[[nodiscard]] std::string hex_status(Status status);  // "0x80320003"

// The host-order value of an address's four bytes.
[[nodiscard]] uint32_t host_order(const net::Ipv4& address);

// ::1 as sixteen bytes.
[[nodiscard]] std::array<uint8_t, 16> ipv6_loopback();

}  // namespace wfp

}  // namespace corvane_service::guards
