/*
 * Picks the IPv4 addresses out of a saved route record, keeping their order and duplicates; an
 * empty record gives an empty list.
 */
#include "host/route_record.hpp"

#include "common/net.hpp"
#include "common/text.hpp"

namespace corvane_service::host {

std::vector<std::string> recorded_bypass_routes(std::string_view record) {
    std::vector<std::string> addresses;
    for (auto raw : text::lines(record)) {
        std::string line(text::trim(raw));
        if (net::is_ipv4_text(line)) addresses.push_back(std::move(line));
    }
    return addresses;
}

}  // namespace corvane_service::host
