#pragma once
// File security on the host: the owner of a folder and whether it is a
// trusted one (Windows: LocalSystem or the Administrators group; here the
// superuser), and the access rights of the data folder in owner/mode terms.

#include <cstdint>
#include <expected>
#include <filesystem>

namespace platform::file_security {

// The owner of the entry itself (links not followed), or the errno of the
// failed query.
[[nodiscard]] std::expected<std::uint32_t, int> owner_of(const std::filesystem::path& path);

// Windows trusts S-1-5-18 and S-1-5-32-544; both map to uid 0 here.
[[nodiscard]] inline bool is_trusted_owner(std::uint32_t uid) { return uid == 0; }

// A program the service would run with its own rights, as its file stands
// (the entry itself, links not followed): only a plain file that nobody but
// a trusted owner can change counts as trusted; anything else that is not
// a plain file counts as absent.
enum class ProgramFile { absent, trusted, untrusted };
[[nodiscard]] ProgramFile check_program_file(const std::filesystem::path& path);

// The rights the data folder ends up with (what `icacls` makes of the
// grants the service asks for).
inline constexpr std::uint32_t kDataRootMode = 0755;       // users may list it
inline constexpr std::uint32_t kPrivateFolderMode = 0700;  // engine work folders
inline constexpr std::uint32_t kPrivateFileMode = 0600;
inline constexpr std::uint32_t kReadableFileMode = 0644;    // ipc_token
inline constexpr std::uint32_t kUserWritableFolder = 0777;  // control
inline constexpr std::uint32_t kUserWritableFile = 0666;    // files below control

}  // namespace platform::file_security
