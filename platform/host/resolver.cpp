/*
 * Turns a host name into its IPv4 and IPv6 addresses through getaddrinfo, in the order that call
 * gives them; a failed look-up yields an empty list.
 */
#include "platform/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform::resolver {

std::vector<Address> resolve(const std::string& host, std::uint16_t port) {
    std::vector<Address> out;
    // c_str() would end at the embedded NUL, and another, shorter name would be looked up.
    if (host.find('\0') != std::string::npos) return out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type asked for, an address is not repeated for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) return out;
    for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            Ipv4 bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, bytes.size());
            out.emplace_back(bytes);
        } else if (a->ai_family == AF_INET6) {
            Ipv6 bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, bytes.size());
            out.emplace_back(bytes);
        }
    }
    ::freeaddrinfo(results);
    return out;
}

}  // namespace platform::resolver
