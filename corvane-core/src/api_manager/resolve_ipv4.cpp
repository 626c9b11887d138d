#include "api_manager/resolve_ipv4.hpp"

#include "common/net.hpp"
#include "platform/resolver.hpp"

#include <variant>

namespace corvane_core {

namespace {

constexpr std::uint16_t kHttpsPort = 443;

}  // namespace

std::vector<std::string> resolve_ipv4_blocking(const std::string& host) {
    std::vector<std::string> out;
    for (const auto& address : platform::resolver::resolve(host, kHttpsPort)) {
        if (const auto* v4 = std::get_if<platform::resolver::Ipv4>(&address))
            out.push_back(corvane_common::net::ipv4_text(*v4));
    }
    return out;
}

}  // namespace corvane_core
