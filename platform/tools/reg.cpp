// Host stand-in for `reg query`: the registry view of the TUN driver's
// devices, derived from the live TUN devices of this machine, in the layout
// Windows prints.

#include "platform/tun_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kEnumKey = "SYSTEM\\CurrentControlSet\\Enum\\SWD\\WINTUN";
constexpr std::string_view kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
constexpr std::string_view kNetClassGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";

[[nodiscard]] std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// Keys are case-insensitive; both root spellings are accepted.
[[nodiscard]] std::optional<std::string> strip_root(std::string_view key) {
    for (std::string_view root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
        if (upper(key.substr(0, root.size())) == upper(root)) return std::string(key.substr(root.size()));
    }
    return std::nullopt;
}

[[nodiscard]] int not_found() {
    std::fputs("ERROR: The system was unable to find the specified registry key or value.\r\n", stderr);
    return 1;
}

void print_value(const std::string& key, std::string_view name, std::string_view data) {
    fmt::print("\r\nHKEY_LOCAL_MACHINE\\{}\r\n    {}    REG_SZ    {}\r\n\r\n", key, name, data);
}

}  // namespace

[[nodiscard]] int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || upper(args[0]) != "QUERY") {
        std::fputs("ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n", stderr);
        return 1;
    }
    auto key = strip_root(args[1]);
    if (!key) return not_found();
    std::optional<std::string> value_name;
    if (args.size() >= 4 && upper(args[2]) == "/V") value_name = args[3];

    const auto devices = platform::tun_devices::list();
    const std::string enum_key = upper(kEnumKey);
    const std::string class_key = upper(kClassKey);
    const std::string wanted = upper(*key);

    if (!value_name) {
        if (wanted != enum_key) return not_found();
        std::string out = "\r\n";
        for (const auto& d : devices) {
            out += fmt::format("HKEY_LOCAL_MACHINE\\{}\\{}\r\n", kEnumKey, platform::tun_devices::guid_text(d.guid));
        }
        std::fputs(out.c_str(), stdout);
        return 0;
    }
    for (const auto& d : devices) {
        const std::string guid = platform::tun_devices::guid_text(d.guid);
        const std::string instance = fmt::format("{}\\{}", kEnumKey, guid);
        const std::string class_instance = fmt::format("{}\\{:04}", kClassKey, d.index);
        if (wanted == upper(instance) && upper(*value_name) == "DRIVER") {
            print_value(instance, "Driver", fmt::format("{}\\{:04}", kNetClassGuid, d.index));
            return 0;
        }
        if (wanted == upper(class_instance) && upper(*value_name) == "NETCFGINSTANCEID") {
            print_value(class_instance, "NetCfgInstanceId", guid);
            return 0;
        }
    }
    return not_found();
}
