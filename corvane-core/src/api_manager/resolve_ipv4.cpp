#include "api_manager/resolve_ipv4.hpp"

#include "common/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace corvane_core {

std::vector<std::string> resolve_ipv4_blocking(const std::string& host) {
    std::vector<std::string> out;
    if (host.find('\0') != std::string::npos) return out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &results) != 0) return out;
    for (addrinfo* a = results; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        corvane_common::net::Ipv4 bytes;
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        out.push_back(corvane_common::net::ipv4_text(bytes));
    }
    ::freeaddrinfo(results);
    return out;
}

}  // namespace corvane_core
