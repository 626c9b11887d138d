#pragma once
// Blocks all IPv6 but loopback while a tunnel is up, so nothing leaks
// around an IPv4-only tunnel.

#include <expected>
#include <memory>
#include <string>

class Ipv6Guard {
public:
    Ipv6Guard();
    Ipv6Guard(Ipv6Guard&&) noexcept;
    Ipv6Guard& operator=(Ipv6Guard&&) noexcept;
    ~Ipv6Guard();  // drop()

    bool is_active() const;
    // Does nothing when already enabled.
    std::expected<void, std::string> enable();
    void drop();

private:
    struct State;
    std::unique_ptr<State> state_;
};
