#pragma once
// TUN devices of this machine as the Windows driver view shows them: each
// has an interface GUID (derived here from its name and index, stable while
// the device lives) and a registry entry under the TUN driver's keys.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::tun_devices {

using Guid = std::array<uint8_t, 16>;

struct TunDevice {
    std::string name;
    unsigned index = 0;
    Guid guid{};
};

// Whether the machine can make TUN devices at all (what the Wintun driver
// file stands for here: the kernel's TUN device).
[[nodiscard]] bool driver_available();

[[nodiscard]] std::vector<TunDevice> list();
// The TUN devices that process `pid` holds open: each of its TUN
// descriptors attached to a device of this network namespace. Empty when
// it holds none or cannot be looked into. Only the process that brought a
// device up (or attached to it) holds it; a device of that name made by
// anyone else does not show here.
[[nodiscard]] std::vector<TunDevice> held_by(std::int32_t pid);
// The GUID of the interface with this alias; none when it does not exist.
[[nodiscard]] std::optional<Guid> interface_guid(const std::string& alias);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, 38 characters.
[[nodiscard]] std::string guid_text(const Guid& guid);
// Removes the device whose GUID this is.
[[nodiscard]] std::expected<void, std::string> remove(const Guid& guid);

}  // namespace platform::tun_devices
