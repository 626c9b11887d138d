#pragma once
// Where the service finds its engine programs. Every call reads the file
// system anew, so an engine restored while the service runs is found by
// the next connect.
//
// The engines run as root: a file in the service folder that root does not
// own, or that group or others may write, is refused rather than run.

#include "common_names.hpp"
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane_service::engines {

// Found (a path), absent (nullopt), or present but refused (the error text).
using Lookup = std::expected<std::optional<std::filesystem::path>, std::string>;

Lookup locate_xray();
Lookup locate_sing_box();
// The folder that holds the TUN driver: the service folder, when the
// kernel's TUN device is there to serve as the driver.
Lookup locate_wintun();
Lookup locate_openvpn();
Lookup locate_wireguard();
// Never absent: the last fixed path stands in when nothing is accepted.
Lookup locate_wg();

// "ENGINE_MISSING:{}: {} is missing. ..." with the engine's file name.
std::string engine_missing_text(std::string_view file_name);

// The folder of the running executable; tests may point it elsewhere.
std::optional<std::filesystem::path> service_folder();
void set_service_folder_for_tests(std::optional<std::filesystem::path> folder);

}  // namespace corvane_service::engines
