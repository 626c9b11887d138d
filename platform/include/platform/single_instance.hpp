#pragma once
// What one instance per user needs of the system: a private runtime folder,
// an exclusive lock on a file in it, and a local stream socket beside the
// lock through which a later launch reaches the first one. Every wait has a
// deadline; every connection tells the user at its other end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::single_instance {

struct Error {
    int code = 0;      // errno
    std::string text;  // "Permission denied (os error 13)", or what was refused
};

inline constexpr std::uint32_t kFolderMode = 0700;
inline constexpr std::uint32_t kSocketMode = 0600;

// The user this process runs as (its effective id).
[[nodiscard]] std::uint32_t current_uid();

// $XDG_RUNTIME_DIR when it holds an absolute path; otherwise `fallback`, a
// folder of the caller's choosing inside the user's own (never in one that
// others may write to, where anyone could take the name first), made with
// mode 0700 when missing (its parent must exist). Fails when there is no
// fallback, and refuses one that is a link or no folder, belongs to another
// user, or is open to group or others: another user could otherwise put a
// socket of their own in the instance's place.
[[nodiscard]] std::expected<std::filesystem::path, Error> runtime_folder(
    const std::optional<std::filesystem::path>& fallback);

// This process's arguments after the program path and its working folder,
// as bytes.
[[nodiscard]] std::vector<std::string> own_arguments();
[[nodiscard]] std::string own_working_folder();

// An exclusive lock on a file (made 0600 when missing), held until dropped;
// the system drops it with the process, however that ends.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // None while another process holds it.
    [[nodiscard]] static std::expected<std::optional<FileLock>, Error> try_take(const std::filesystem::path& path);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

// One connected stream; closed when dropped.
class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The user of the process at the other end, as the system saw it when
    // that end connected or listened.
    [[nodiscard]] std::expected<std::uint32_t, Error> peer_uid() const;
    [[nodiscard]] std::expected<void, Error> write_all(std::string_view bytes, Deadline deadline) const;
    // Exactly `size` bytes; ETIMEDOUT past the deadline, EPIPE at an early end.
    [[nodiscard]] std::expected<std::string, Error> read_exact(std::size_t size, Deadline deadline) const;

private:
    friend class Listener;
    friend std::expected<Connection, Error> connect(const std::filesystem::path& path);
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A listening socket at a path. Whatever is at the path is replaced: the
// caller holds the lock that says no one else serves there.
class Listener {
public:
    Listener() = default;
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Closes the socket and removes its file.
    ~Listener();

    [[nodiscard]] static std::expected<Listener, Error> bind(const std::filesystem::path& path);

    // Waits for the next connection; none once `stop` was called.
    [[nodiscard]] std::expected<std::optional<Connection>, Error> accept() const;
    // Wakes `accept` for good; callable from any thread.
    void stop() const;

private:
    void close_all();
    std::filesystem::path path_;
    int fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
};

// ENOENT when nothing is at the path, ECONNREFUSED when no one listens there.
[[nodiscard]] std::expected<Connection, Error> connect(const std::filesystem::path& path);

}  // namespace platform::single_instance
