#pragma once
// The routes an OpenVPN tunnel needs, made by the service itself rather than
// by the engine (on Windows, IP Helper's route calls). Every route made here
// bears the tunnel's mark, and only routes that bear it are ever removed:
// an administrator's route at the same destination, whatever its gateway,
// metric or protocol, is never taken for the tunnel's, changed or deleted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::tunnel_routes {

enum class Path {
    // Into the tunnel's own device; should the device go, the traffic stops
    // rather than leaving beside the tunnel.
    tunnel,
    // Past the tunnel, by the default route in force when the route is made.
    outside,
    // Past the tunnel unless the address is on a link of this machine.
    outside_unless_on_link,
    // By a gateway the tunnel named, which must lie inside the tunnel; as
    // for `tunnel`, the traffic stops should the device go.
    gateway,
};

struct Route {
    bool v6 = false;
    // "0.0.0.0/1", "198.51.100.1/32", "2000::/4".
    std::string prefix;
    Path path = Path::tunnel;
    // For `gateway`, the next hop; for `tunnel`, the tunnel's own gateway
    // where the device needs one (a TAP device), else empty.
    std::string gateway;
    std::optional<uint32_t> metric;

    bool operator==(const Route&) const = default;
};

// Makes the routes that are not there yet, in order. A route counts as made
// when it is there bearing the mark. For a route into the tunnel, another
// route that holds its prefix in its place (at its key, or ahead of it) is
// an error naming that route, and so is one at the key of its dead end
// (the metric right after it); for a route past the tunnel, another at its
// key already takes the traffic past the tunnel and is left to its owner.
// An IPv6 route into a device without a global IPv6 address is left out.
// Nothing made before an error is undone: `remove_all` takes it.
[[nodiscard]] std::expected<void, std::string> add(const std::vector<Route>& routes, const std::string& device);

// Makes again those of the routes past the tunnel whose key no route holds
// (a link that went down took them), by the way out there is now; those
// into the tunnel go only with its device and are not made again. Reads
// each family's table once, so a check costs about the same whatever the
// tunnel holds. The error names every route that could not be made.
[[nodiscard]] std::expected<void, std::string> add_missing_past_tunnel(const std::vector<Route>& routes,
                                                                       const std::string& device);

// Removes every route that bears the tunnel's mark, of both families.
void remove_all();

}  // namespace platform::tunnel_routes
