// Host stand-in for `pnputil /remove-device ID`: removes the TUN device
// whose registry instance id (SWD\WINTUN\{GUID}) is given.

#include "platform/tun_devices.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kInstancePrefix = "SWD\\WINTUN\\";

[[nodiscard]] std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

}  // namespace

[[nodiscard]] int main(int argc, char** argv) {
    if (argc < 3 || upper(argv[1]) != "/REMOVE-DEVICE") {
        std::fputs("Invalid arguments. Usage: pnputil /remove-device <instance ID>\r\n", stderr);
        return 1;
    }
    const std::string id = upper(argv[2]);
    std::printf("Removing device:          %s\r\n", argv[2]);
    for (const auto& device : platform::tun_devices::list()) {
        if (id != upper(std::string(kInstancePrefix) + platform::tun_devices::guid_text(device.guid))) continue;
        if (auto removed = platform::tun_devices::remove(device.guid); !removed) {
            std::printf("Failed to remove device: %s\r\n", removed.error().c_str());
            return 1;
        }
        std::fputs("Device removed successfully.\r\n", stdout);
        return 0;
    }
    std::fputs("Failed to remove device: The specified device instance does not exist.\r\n", stdout);
    return 1;
}
