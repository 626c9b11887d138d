#pragma once
// The routes an OpenVPN tunnel asks for, worked out by the service. OpenVPN
// runs with its own routing off: it counts a route that was there already as
// its own and deletes whatever matches at its end, and it replaces the
// default route outright for a redirect without "def1". So what the
// configuration and the server's push ask for is read here and made by the
// service, each route marked as the tunnel's (platform/tunnel_routes.hpp).
// The default route is always taken the way "def1" takes it: two halves
// over the one in place.

#include "common_names.hpp"
#include "platform/tunnel_routes.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::engines::openvpn_routes {

// The words of a line as OpenVPN reads them: blanks between them, quotes
// and escapes taken out, a comment ending the line; none where OpenVPN
// refuses the line (a quote left open, an escape of another character, a
// word longer than it reads).
[[nodiscard]] std::optional<std::vector<std::string>> words(std::string_view line);

// Why a directive that bears on routes cannot be routed, as the end of a
// sentence ("names a host, not an address"); none when it can, or when it
// bears on no route. `words` are its words as OpenVPN reads them, the
// directive first without its leading hyphens.
[[nodiscard]] std::optional<std::string> refusal(const std::vector<std::string_view>& words);

// The options of the server's last push before the tunnel came up, as
// OpenVPN's management log shows them (the reply to `log all`), less those
// OpenVPN set aside: removed by a pull filter, or not allowed from a push
// (as "route-nopull" makes the route options). Each is the option as the
// log shows it, which may be redacted. None when the log shows no push, or
// shows it cut short.
[[nodiscard]] std::optional<std::vector<std::string>> pushed_options(std::string_view log);

// Whether the configuration has OpenVPN take options from the server.
[[nodiscard]] bool pulls(std::string_view config);

// The routes to make, those past the tunnel first, so that the tunnel's own
// traffic to `remote` (the server's address as OpenVPN reached it) never
// goes into the tunnel: those OpenVPN itself would make of what it took,
// read as it reads them; or why an option cannot be routed (a pushed one
// the log shows only in part among them).
[[nodiscard]] std::expected<std::vector<platform::tunnel_routes::Route>, std::string> plan(
    std::string_view config, const std::vector<std::string>& pushed, const std::string& remote);

}  // namespace corvane_service::engines::openvpn_routes
