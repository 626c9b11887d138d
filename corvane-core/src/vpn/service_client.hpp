#pragma once
// The application's side of the service data folder: where it is, the IPC
// token read before every pipe request, and the cancel request. The folder
// is derived anew at every call, so a change of ProgramData counts at once.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane_core::vpn {

inline constexpr std::string_view kServiceClientLogTarget = "corvane_core::vpn::service_client";
inline constexpr std::string_view kIpcTokenFileName = "ipc_token";
inline constexpr std::string_view kControlFolderName = "control";
inline constexpr std::string_view kCancelFileName = "cancel";
inline constexpr std::string_view kCancelFileContent = "cancel";

// The same folder the service derives: `Corvane` in ProgramData.
[[nodiscard]] std::filesystem::path service_data_dir();
[[nodiscard]] std::filesystem::path ipc_token_path();
[[nodiscard]] std::filesystem::path cancel_file_path();

// The token trimmed of white space; empty text (and one error line) when
// the file cannot be read or is not UTF-8.
[[nodiscard]] std::string read_ipc_token();

// Writes "cancel" into control/cancel unless something other than a plain
// file stands there; creates no folder; every failure is silent.
void request_cancel();

}  // namespace corvane_core::vpn
