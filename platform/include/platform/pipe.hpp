#pragma once
// Named pipes on the host: `\\.\pipe\NAME` is the Unix stream socket
// `<host root>/pipe/NAME`. A listening socket stands for a pipe instance
// waiting for a client; the server closes it while it serves one, so a
// second client finds no instance (its connect is refused) until the next
// one is made.
//
// A connect that the kernel queued before the server closed its listening
// socket would be reset later, after the client had sent its request. So a
// connection counts as open only once the server has written the ready byte
// to it: a client that sees a refusal, a reset or an end before that byte
// is told the pipe is busy, as a Windows client would be.
//
// A busy server has no listening socket, so probing the socket cannot tell
// whether the name is taken: the first instance of a run takes a lock file
// beside the socket and keeps it for the whole run. A socket file that no
// lock holder owns is stale and replaced.

#include "platform/process.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::pipe {

struct Error {
    int code = 0;      // errno
    std::string text;  // the system's text, "... (os error N)"
};

// Socket mode for the security descriptor "D:(A;;GRGW;;;IU)(A;;GA;;;SY)(A;;GA;;;BA)":
// every local user may read and write, the folder is root's.
inline constexpr unsigned kSocketMode = 0666;
inline constexpr unsigned kFolderMode = 0755;

// The Windows codes a client's open reports.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPipeBusy = 231;

// The byte a server writes first on every connection it takes.
inline constexpr uint8_t kReadyByte = 0x01;
// How long a client waits for it before it counts the pipe as busy.
inline constexpr std::chrono::milliseconds kReadyLimit{1000};

[[nodiscard]] std::filesystem::path folder();                            // <host root>/pipe
[[nodiscard]] std::filesystem::path socket_path(std::string_view name);  // <host root>/pipe/NAME

// The claim on a pipe name for one run: the lock file, held until dropped.
// Dropping it also removes the socket file.
class NameClaim {
public:
    NameClaim() = default;
    NameClaim(NameClaim&& other) noexcept;
    NameClaim& operator=(NameClaim&& other) noexcept;
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;
    ~NameClaim();

    // Fails with EACCES ("Access is denied" on Windows) while another live
    // process holds the name.
    [[nodiscard]] static std::expected<NameClaim, Error> take(std::string_view name);

    const std::string& name() const { return name_; }
    [[nodiscard]] bool held() const { return lock_fd_ >= 0; }

    // A new listening instance: a non-blocking, close-on-exec socket bound
    // to the name (any older socket file replaced), mode kSocketMode. The
    // caller owns the returned descriptor.
    [[nodiscard]] std::expected<int, Error> create_instance() const;

private:
    std::string name_;
    int lock_fd_ = -1;
};

// Closes an instance made by `create_instance` that was not taken into use.
void close_instance(int instance);

// Keeps a served connection from the programs the service starts: it is
// not inherited by them (the runtime accepts connections inheritable).
[[nodiscard]] std::expected<void, Error> keep_from_children(int connection);

// A client's open: connected and greeted, or kErrorFileNotFound (no socket
// file), kErrorPipeBusy (refused while a server holds the name, reset,
// closed or silent before the ready byte), ECONNREFUSED (a socket file that
// no server holds), or the system's error. The descriptor is blocking and close-on-exec.
[[nodiscard]] std::expected<process::UniqueFd, Error> open(std::string_view name,
                                                           std::chrono::milliseconds ready_limit = kReadyLimit);
// The same by socket path, for clients that are told where the pipe is.
[[nodiscard]] std::expected<process::UniqueFd, Error> open_path(const std::filesystem::path& path,
                                                                std::chrono::milliseconds ready_limit = kReadyLimit);

// The user that serves the other end of an open connection, as the system
// saw it when the server made its instance (GetNamedPipeServerProcessId and
// the process's owner on Windows).
[[nodiscard]] std::expected<uint32_t, Error> server_uid(int connection_fd);

// The server's greeting on a connection it has just taken.
[[nodiscard]] std::expected<void, Error> greet(int connection_fd);

}  // namespace platform::pipe
