#pragma once
// The files of the OpenVPN tunnel in the engine's work folder.

#include "common_names.hpp"

namespace corvane_service::engines::openvpn_files {

inline constexpr const char* kConfig = "client.ovpn";
// The management password; OpenVPN reads it at its start.
inline constexpr const char* kPassword = "mgmt.pw";
inline constexpr const char* kPid = "openvpn.pid";

}  // namespace corvane_service::engines::openvpn_files
