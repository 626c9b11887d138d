#pragma once
// Host routes that let chosen addresses bypass the tunnel, recorded in
// `bypass_routes.txt` so the next start can delete what a crash left.

#include "common_names.hpp"
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane_service::routes {

class RouteManager {
public:
    RouteManager() = default;
    explicit RouteManager(std::filesystem::path record_path) : record_path_(std::move(record_path)) {}
    RouteManager(RouteManager&& other) noexcept;
    // The routes of the value replaced are cleaned up first.
    RouteManager& operator=(RouteManager&& other) noexcept;
    ~RouteManager();  // cleanup(): deletes every route still recorded

    std::expected<void, std::string> add_route(const std::string& ip, const std::string& gateway);
    static void delete_route(const std::string& ip);
    void record();
    void cleanup();
    static std::optional<std::string> default_gateway();

    const std::vector<std::string>& routes() const { return routes_; }
    std::vector<std::string>& routes() { return routes_; }
    const std::filesystem::path& record_path() const { return record_path_; }

private:
    std::filesystem::path record_path_;
    std::vector<std::string> routes_;  // address texts in the order added
};

}  // namespace corvane_service::routes
