// `bypass_routes.txt` as the service reads it at start: one address per
// line, each trimmed, anything that is not an IPv4 address text skipped.
// What it takes is exactly what the route manager would write again, so a
// route left by a crash is deleted under the name it was added with.

#include "common/net.hpp"
#include "common/text.hpp"
#include "support/checks.hpp"

#include <string>
#include <vector>

namespace net = corvane_common::net;
namespace text = corvane_common::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto record = fuzz::as_text(data, size);
    std::vector<std::string> taken;
    for (auto raw : text::lines(record)) {
        fuzz::require(raw.find('\n') == std::string_view::npos, "a record line holds a line feed");
        const std::string line(text::trim(raw));
        if (!net::is_ipv4_text(line)) continue;
        auto address = net::parse_ipv4_text(line);
        fuzz::require(address.has_value(), "an address text the record accepts does not parse", line);
        fuzz::require(net::ipv4_text(*address) == line, "a recorded address is not in its written form", line);
        taken.push_back(line);
    }
    // Written as the route manager writes it, the record reads back the same.
    std::string written;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i) written += '\n';
        written += taken[i];
    }
    std::vector<std::string> again;
    for (auto line : text::lines(written)) again.emplace_back(text::trim(line));
    if (taken.empty()) {
        fuzz::require(again.empty(), "an empty record reads back lines");
    } else {
        fuzz::require(again == taken, "a written record reads back different", written);
    }
    return 0;
}
