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
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace platform::wfp::store {

// A plain session's table found in force with no record of its objects
// (the file that held them was set aside, or is gone): kept as the kernel
// holds it, standing for the sublayers its chains name, until the last of
// them is deleted. Its filters are unknown here.
struct KeptTable {
    std::string name;
    std::vector<Guid> sublayers;
    bool operator==(const KeptTable&) const = default;
};

struct State {
    std::string boot_id;
    uint64_t next_filter_id = 1;
    std::vector<LiveSubLayer> sublayers;
    // A list: the bridge is deleted filter by filter, from the front.
    std::list<LiveFilter> filters;
    std::vector<KeptTable> kept;
};

// What a state file's text holds for this boot.
struct FileContent {
    enum class Kind { state, earlier_boot, unreadable };
    Kind kind = Kind::unreadable;
    // `state`: its objects, those of ended sessions left out; `earlier_boot`:
    // nothing but the next filter id.
    State state;
    std::string generation;
    std::string problem;  // `unreadable`: what is wrong with it
};
// Reads the text of a state file for the boot `boot_id`; `alive` tells
// whether a dynamic session still lives. Never throws for what the text holds.
[[nodiscard]] FileContent read_text(std::string_view text, std::string_view boot_id,
                                    const std::function<bool(const std::string&)>& alive);
// The text `save` writes.
[[nodiscard]] std::string state_text(const State& state, std::string_view generation);

[[nodiscard]] std::filesystem::path wfp_dir();
// Creates the folder (root only may write it) or checks the one there.
[[nodiscard]] Status ensure_dir();

// The committed state without the objects of ended sessions or of an
// earlier boot, read from the file. A missing file is an empty state.
[[nodiscard]] std::expected<State, Status> load_live();

// The committed state for a write transaction, which must hold the write
// lock: this process's own copy, kept from the last commit or read, so that
// a large state is neither read nor copied again. The transaction changes
// it in place; one that ends without writing it must `forget` it. A file
// this build cannot read is set aside here (reported) and the state starts
// empty.
struct ForChange {
    std::shared_ptr<State> state;
    // Whether it stands for every object in force: false when no file of
    // this boot was read (none, an earlier boot's, one set aside), so that
    // the kernel may hold tables it has no record of.
    bool complete = false;
};
[[nodiscard]] std::expected<ForChange, Status> load_for_change();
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
