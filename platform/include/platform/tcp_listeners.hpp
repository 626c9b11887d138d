#pragma once
// Who owns the TCP sockets behind loopback ports (on Windows the owning
// process of a TCP table row), in the caller's network namespace. A
// listener is found in the kernel's socket tables and matched by inode
// against a process's open descriptors; the other end of a loopback
// connection is asked of the kernel by its exact addresses and ports, so
// that check costs the same however many sockets the machine holds.

#include <cstdint>

namespace platform::tcp_listeners {

// True when some listening socket accepts 127.0.0.1:`port` and every such
// socket is held by the process `pid`. False when none is found, when one
// belongs to another process, or when the tables cannot be read.
[[nodiscard]] bool loopback_port_held_by(uint16_t port, std::int32_t pid);

// One accepted IPv4 connection, as this end sees it; addresses in host
// byte order (127.0.0.1 is 0x7F000001).
struct Connection {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
};

// True when the other end of `connection` is a socket on this machine that
// a process of this process's own user opened and still holds. False for
// another user's socket, one no process holds any more (closed, lingering),
// one on another machine, or when the kernel does not answer.
[[nodiscard]] bool peer_is_this_user(const Connection& connection);

}  // namespace platform::tcp_listeners
