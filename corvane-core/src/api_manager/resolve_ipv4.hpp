#pragma once
// IPv4 addresses of an API host, for the kill switch's API exception. The
// system resolver blocks: callers run it as a job on a blocking pool
// (`corvane_common::async::run_blocking`).

#include <string>
#include <vector>

namespace corvane_core {

// The host text with port 443 through the system resolver: the IPv4 results as
// dotted quads, in the resolver's order with repeats kept; empty when the
// name does not resolve.
[[nodiscard]] std::vector<std::string> resolve_ipv4_blocking(const std::string& host);

}  // namespace corvane_core
