#pragma once
// Host routes that let chosen addresses bypass the tunnel, recorded in
// `bypass_routes.txt` so the next start can delete what a crash left.

#include "common_names.hpp"
#include "exec/command_runner.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane_service::routes {

// The most routes one service run holds: each costs a `route` run to add and
// another to remove, all under the tunnel-state lock.
inline constexpr std::size_t kMaxRoutes = 256;
// "Too many addresses: {count} (max 256)".
[[nodiscard]] std::string too_many_addresses(std::size_t count);

class RouteManager {
public:
    RouteManager() = default;
    // Routes go through `runner`'s `route`; the record is kept at `record_path`.
    explicit RouteManager(std::filesystem::path record_path, std::shared_ptr<const exec::CommandRunner> runner =
                                                                 std::make_shared<const exec::CommandRunner>())
        : record_path_(std::move(record_path)), runner_(std::move(runner)) {}
    RouteManager(RouteManager&& other) noexcept;
    // The routes of the value replaced are cleaned up first.
    RouteManager& operator=(RouteManager&& other) noexcept;
    ~RouteManager();  // cleanup(): deletes every route still recorded

    // Refused, before anything runs, when it would take the list past kMaxRoutes.
    // Only our own route counts as there already: through the same gateway
    // it stays as it is; through another one it moves there in one step, or
    // stays where it was when the change is refused. A route of anyone
    // else's at the address refuses the add.
    [[nodiscard]] std::expected<void, std::string> add_route(const std::string& ip, const std::string& gateway);
    // Deletes only a route of ours to `ip`, through the gateway it is known
    // to take when there is one.
    void delete_route(const std::string& ip) const;
    void record();
    void cleanup();
    [[nodiscard]] std::optional<std::string> default_gateway() const;

    const std::vector<std::string>& routes() const { return routes_; }
    [[nodiscard]] std::vector<std::string>& routes() { return routes_; }
    const std::filesystem::path& record_path() const { return record_path_; }

private:
    std::filesystem::path record_path_;
    std::shared_ptr<const exec::CommandRunner> runner_ = std::make_shared<const exec::CommandRunner>();
    std::vector<std::string> routes_;  // address texts in the order added
    // The gateway each listed address goes through: the same one again is
    // an add, another one a change, and the delete names it.
    std::map<std::string, std::string> gateways_;
};

}  // namespace corvane_service::routes
