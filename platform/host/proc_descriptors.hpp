#pragma once
// The open descriptors of a process as the kernel lists them under
// /proc/PID. Private to the host implementation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::host {

struct OpenDescriptor {
    std::string number;  // the descriptor's name under /proc/PID/fd
    std::string target;  // what it refers to: a path, or "socket:[INODE]" and the like
};

// Every descriptor of process `pid`; none when its descriptor folder cannot
// be read (no such process, or one this process may not look into).
[[nodiscard]] std::optional<std::vector<OpenDescriptor>> open_descriptors(std::int32_t pid);

// The text of /proc/PID/fdinfo/NUMBER; none when it cannot be read.
[[nodiscard]] std::optional<std::string> descriptor_info(std::int32_t pid, const std::string& number);

}  // namespace platform::host
