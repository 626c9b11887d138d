#pragma once
// Who holds the listening TCP socket behind a loopback port (on Windows the
// owning process of a TCP table row): here the kernel's socket tables of the
// caller's network namespace, matched by inode against a process's open
// descriptors.

#include <cstdint>

namespace platform::tcp_listeners {

// True when some listening socket accepts 127.0.0.1:`port` and every such
// socket is held by the process `pid`. False when none is found, when one
// belongs to another process, or when the tables cannot be read.
[[nodiscard]] bool loopback_port_held_by(uint16_t port, std::int32_t pid);

}  // namespace platform::tcp_listeners
