#pragma once
// What stands in for the filtering platform's application id on real
// traffic: a program started through `SpawnOptions::app_id_group` runs in a
// control group (cgroup v2) of its own, and a filter on that program's
// application id matches the sockets made inside that group.
//
// A group belongs to one program on one host root: its name is a hash of
// both, so the renderer of the filters finds it from the application id
// alone, and two test machines never share one. It is made right before the
// start and removed once the process has been waited for; while no group
// exists, a filter on the program matches nothing.
//
// Only root may move a process into a group, so no other program can take
// the permit; a program the group's process starts is in it too.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::app_groups {

// The group's folder for this canonical program path, existing or not;
// nullopt without a cgroup v2 hierarchy.
[[nodiscard]] std::optional<std::filesystem::path> folder_for(const std::string& canonical_program);

// Whether this process may make groups here at all: a cgroup v2 hierarchy
// whose top it may write (root, on a hierarchy not mounted read-only).
[[nodiscard]] bool can_make();

// Makes the group of this program, or takes the one there; its folder, or
// the errno of the failure.
[[nodiscard]] std::expected<std::filesystem::path, int> make(const std::string& canonical_program);
// Removes the group when no process is left in it.
void remove(const std::filesystem::path& folder);

// The group of an application id (a NUL-terminated canonical path) as an
// nftables match, when the group exists now: nftables resolves the path to
// the group's id while it reads the rule.
[[nodiscard]] std::optional<std::string> nftables_match(const std::vector<uint8_t>& app_id);

}  // namespace platform::app_groups
