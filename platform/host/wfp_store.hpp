#pragma once
// The host model's committed state: one JSON file under <host root>/wfp/,
// replaced by rename at every commit, so a reader always sees a whole
// commit. Dynamic sessions are lock files held with flock(2) by their
// process: the kernel drops the lock when the process ends however it ends,
// which is what makes their objects vanish.

#include "platform/wfp_inspect.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

namespace platform::wfp::store {

struct State {
    std::string boot_id;
    uint64_t next_filter_id = 1;
    std::vector<LiveSubLayer> sublayers;
    // A list: the bridge is deleted filter by filter, from the front.
    std::list<LiveFilter> filters;
};

[[nodiscard]] std::filesystem::path wfp_dir();
// Creates the folder (root only may write it) or checks the one there.
[[nodiscard]] Status ensure_dir();

// The kernel's boot id: objects written in another boot are gone.
[[nodiscard]] std::string current_boot_id();

// The committed state without the objects of ended sessions or of an
// earlier boot, read from the file. A missing file is an empty state.
[[nodiscard]] std::expected<State, Status> load_live();

// The same for a write transaction, which must hold the write lock: this
// process's own copy, kept from the last commit or read, so that a large
// state is neither read nor copied again. The transaction changes it in
// place; one that ends without writing it must `forget` it.
[[nodiscard]] std::expected<std::shared_ptr<State>, Status> load_for_change();
// Writes the state; it stays this process's copy of the file.
[[nodiscard]] Status save(const std::shared_ptr<State>& state);
// The kept copy no longer matches the file: the next load reads it.
void forget();
// Whether the committed state can hold this text: Windows takes UTF-16,
// and the state file here is JSON, which holds valid UTF-8 only.
[[nodiscard]] bool storable_text(std::string_view text);

// A held session lock file; its process holds the flock while it lives.
struct SessionLock {
    std::string id;
    int fd = -1;
};
[[nodiscard]] std::expected<SessionLock, Status> create_session_lock();
void release_session_lock(SessionLock& lock);
[[nodiscard]] bool session_alive(const std::string& id);

// The cross-process write lock, waited for at most `wait`.
[[nodiscard]] std::expected<int, Status> lock_writes(std::chrono::milliseconds wait);
void unlock_writes(int fd);

[[nodiscard]] uint64_t effective_weight(const Filter& filter);

}  // namespace platform::wfp::store
