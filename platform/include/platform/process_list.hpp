#pragma once
// The ids of the running processes (EnumProcesses on Windows; the numeric
// entries of /proc here), in the order the system lists them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform::process {

// At most `max_ids` ids; fails with the system's text when the list cannot
// be read at all.
[[nodiscard]] std::expected<std::vector<std::int32_t>, std::string> list_process_ids(std::size_t max_ids);

}  // namespace platform::process
