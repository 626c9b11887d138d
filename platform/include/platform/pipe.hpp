#pragma once
// Named pipes on the host: `\\.\pipe\NAME` is the Unix stream socket
// `<host root>/pipe/NAME`. A listening socket stands for a pipe instance
// waiting for a client; the server closes it while it serves one, so a
// second client finds no instance (its connect is refused) until the next
// one is made.
//
// A busy server has no listening socket, so probing the socket cannot tell
// whether the name is taken: the first instance of a run takes a lock file
// beside the socket and keeps it for the whole run. A socket file that no
// lock holder owns is stale and replaced.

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

std::filesystem::path folder();                          // <host root>/pipe
std::filesystem::path socket_path(std::string_view name);  // <host root>/pipe/NAME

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
    static std::expected<NameClaim, Error> take(std::string_view name);

    const std::string& name() const { return name_; }
    bool held() const { return lock_fd_ >= 0; }

    // A new listening instance: a non-blocking, close-on-exec socket bound
    // to the name (any older socket file replaced), mode kSocketMode. The
    // caller owns the returned descriptor.
    std::expected<int, Error> create_instance() const;

private:
    std::string name_;
    int lock_fd_ = -1;
};

// Closes an instance made by `create_instance` that was not taken into use.
void close_instance(int instance);

// Keeps a served connection from the programs the service starts: it is
// not inherited by them (the runtime accepts connections inheritable).
[[nodiscard]] std::expected<void, Error> keep_from_children(int connection);

}  // namespace platform::pipe
