// `bypass_routes.txt` as the service reads it at start. Every address it
// takes is a whole IPv4 address in the form the route manager writes (so a
// route left by a crash is deleted under the name it was added with), no
// text but the record's own reaches the route command, and the record the
// route manager would write of them reads back the same.

#include "common/net.hpp"
#include "host/route_record.hpp"
#include "support/checks.hpp"

#include <string>
#include <vector>

namespace net = corvane_common::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto record = fuzz::as_text(data, size);
    const auto taken = corvane_service::host::recorded_bypass_routes(record);
    std::size_t searched = 0;
    for (const auto& address : taken) {
        auto parsed = net::parse_ipv4_text(address);
        fuzz::require(parsed.has_value(), "a recorded address does not parse", address);
        fuzz::require(net::ipv4_text(*parsed) == address, "a recorded address is not in its written form", address);
        const auto at = record.find(address, searched);
        fuzz::require(at != std::string_view::npos, "an address that is not in the record, in its order", address);
        searched = at + address.size();
    }
    // Written as the route manager writes it: one address a line, no final
    // line feed.
    std::string written;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i) written += '\n';
        written += taken[i];
    }
    const auto again = corvane_service::host::recorded_bypass_routes(written);
    fuzz::require(again == taken, "a written record reads back different", written);
    return 0;
}
