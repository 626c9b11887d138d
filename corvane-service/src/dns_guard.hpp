#pragma once
// Keeps DNS (ports 53 and 853) inside the WireGuard tunnel and loopback.

#include <expected>
#include <memory>
#include <string>

class DnsGuard {
public:
    DnsGuard();
    DnsGuard(DnsGuard&&) noexcept;
    DnsGuard& operator=(DnsGuard&&) noexcept;
    ~DnsGuard();  // drop()

    bool is_active() const;
    // Replaces a guard that is already on.
    std::expected<void, std::string> enable(const std::string& interface_alias);
    void drop();

private:
    struct State;
    std::unique_ptr<State> state_;
};
