#pragma once
// Where the service finds its engine programs. Every call reads the file
// system anew, so an engine restored while the service runs is found by
// the next connect.
//
// The engines run as root: a file in the service folder that root does not
// own, or that group or others may write, is refused rather than run.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include "common_names.hpp"

namespace corvane_service::engines {

// Found (a path), absent (nullopt), or present but refused (the error text).
using Lookup = std::expected<std::optional<std::filesystem::path>, std::string>;

// The folder the engines are looked for in first: the folder of the running
// executable (none when that cannot be read). Callers pass it to the
// look-ups below; tests pass one of their own.
using ServiceFolder = std::optional<std::filesystem::path>;
[[nodiscard]] ServiceFolder service_folder();

[[nodiscard]] Lookup locate_xray(const ServiceFolder& folder);
[[nodiscard]] Lookup locate_sing_box(const ServiceFolder& folder);
// The folder that holds the TUN driver: the service folder, when the
// machine's TUN driver is there to serve.
[[nodiscard]] Lookup locate_wintun(const ServiceFolder& folder);
[[nodiscard]] Lookup locate_openvpn(const ServiceFolder& folder);
[[nodiscard]] Lookup locate_wireguard(const ServiceFolder& folder);
// Never absent: the last fixed path stands in when nothing is accepted.
[[nodiscard]] Lookup locate_wg(const ServiceFolder& folder);

// "ENGINE_MISSING:{}: {} is missing. ..." with the engine's file name.
[[nodiscard]] std::string engine_missing_text(std::string_view file_name);

}  // namespace corvane_service::engines
