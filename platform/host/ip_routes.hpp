#pragma once
// The host tools' one reader of routing tables, and the run of a program for
// what it writes that the reader and the tools share. Routes are read as
// ip's JSON with numbers for types, protocols and scopes: a name that
// /etc/iproute2 gives a number would hide a mark. Private to the host
// implementation and its tools.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::host::ip_routes {

struct Ran {
    uint32_t exit_code = 1;
    std::string out;
    std::string err;
};

// Runs `program args` with `input` on its standard input; both outputs read
// to their end.
[[nodiscard]] Ran run(const std::filesystem::path& program, std::vector<std::string> args, std::string_view input = {});

// What the program wrote on its error stream, without the line end.
[[nodiscard]] std::string error_text(const Ran& ran);

// Runs ip (iproute2) from wherever the system keeps it.
[[nodiscard]] Ran ip(std::vector<std::string> args);

// What the kernel puts in a route where ip shows nothing.
constexpr int kUnicast = 1;  // RTN_UNICAST
constexpr int kBoot = 3;     // RTPROT_BOOT, what a route made by hand has
constexpr int kUnreachable = 7;  // RTN_UNREACHABLE

struct Route {
    int type = kUnicast;
    std::string destination;  // as ip shows it: "default", a prefix, a bare host address
    std::string tos;          // empty: the default
    std::string gateway;      // empty: none
    std::string device;       // empty: none, as for a multipath route
    int protocol = kBoot;
    int scope = 0;
    std::string source;  // the preferred source address
    uint32_t metric = 0;
    std::vector<std::string> flags;
    std::string preference;

    // The route in the words and order of ip's own listing.
    [[nodiscard]] std::string text() const;
};

// The routes of `table` for `family` ("-4" or "-6"), all or those at exactly
// `prefix`, in the kernel's order. A table that does not exist holds none.
[[nodiscard]] std::expected<std::vector<Route>, std::string> read(std::string_view family, std::string_view table,
                                                                  std::optional<std::string> prefix = std::nullopt);

// Of the routes at one prefix, the one the kernel takes for a packet without
// a type of service: the first of the lowest metric. None when there is none.
[[nodiscard]] const Route* in_force(const std::vector<Route>& routes);

// Whether `ip route add` failed only because a route holds its key already.
[[nodiscard]] bool already_exists(const Ran& ran);

// The route in force for `prefix` in the main table, which leaves by
// `device`; or the error names the route that holds the prefix instead: "the
// route {} is in the way".
[[nodiscard]] std::expected<Route, std::string> in_force_on(std::string_view family, const std::string& prefix,
                                                           const std::string& device);

// The route the kernel takes to `address`, as `ip route get` finds it.
[[nodiscard]] std::expected<Route, std::string> route_to(std::string_view family, const std::string& address);

}  // namespace platform::host::ip_routes
