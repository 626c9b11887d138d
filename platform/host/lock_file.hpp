#pragma once
// The host layer's lock files. A process that can open a file can flock it,
// so a lock file is its maker's alone (0600): no other user can hold it up.
// Whether one is held is read from the kernel's list of locks, not by
// opening it, so that any user learns it. Private to the host
// implementation and its tools.

#include <chrono>
#include <expected>
#include <filesystem>

namespace platform::host {

// Takes the exclusive lock of the file at `path` (made 0600 when missing),
// trying until `deadline`. The descriptor is close-on-exec; closing it
// releases the lock. A file an earlier build left open to other users is
// put out of the way by a fresh one of this user's, once no process of
// this user has it open: an old descriptor of another user's then holds
// nothing. Fails with the errno, EWOULDBLOCK when the lock was still held
// at the deadline.
[[nodiscard]] std::expected<int, int> take_lock_file(const std::filesystem::path& path,
                                                     std::chrono::steady_clock::time_point deadline);

// Whether a process holds a lock on the file at `path`. A file that other
// users may open proves nothing by a lock alone: it counts as held only
// while a process of its owner has it open (or may have: one whose open
// files this process may not see).
[[nodiscard]] bool lock_file_held(const std::filesystem::path& path);

}  // namespace platform::host
