#include "routes/route_manager.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/text.hpp"
#include "exec/command_runner.hpp"
#include "exec/console_output.hpp"
#include "platform/atomic_file.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane_service::routes {

namespace {

constexpr std::string_view kTarget = "corvane_service::route_manager";
constexpr uint64_t kRouteLimitSeconds = 10;
constexpr const char* kRouteProgram = "route";
constexpr const char* kHostMask = "255.255.255.255";
constexpr std::uint32_t kRecordMode = 0600;
// How the tool refuses a change when no route of ours is at the address.
constexpr std::string_view kNoRouteOfOurs = "The route change failed: Element not found.";

// One `route add` or `route change` of a host route of ours. The tool takes
// our own identical route as added, refuses an add over any other route at
// the address, and changes only a route of ours.
[[nodiscard]] std::expected<void, std::string> run_route(const exec::CommandRunner& runner, const char* verb,
                                                         const std::string& ip, const std::string& gateway) {
    auto run = runner.run_with_timeout({kRouteProgram, {verb, ip, "mask", kHostMask, gateway}}, kRouteLimitSeconds);
    if (!run) return std::unexpected("Failed to run route: " + run.error().text);
    if (run->exit_code != 0) {
        std::string err(text::trim(exec::decode_console_output(run->stderr_bytes)));
        std::string out(text::trim(exec::decode_console_output(run->stdout_bytes)));
        return std::unexpected(fmt::format("route {} failed: {}", verb, text::trim(err + " " + out)));
    }
    return {};
}

}  // namespace

std::string too_many_addresses(std::size_t count) {
    return fmt::format("Too many addresses: {} (max {})", count, kMaxRoutes);
}

RouteManager::RouteManager(RouteManager&& other) noexcept
    : record_path_(std::move(other.record_path_)),
      runner_(other.runner_),
      routes_(std::move(other.routes_)),
      gateways_(std::move(other.gateways_)) {
    other.routes_.clear();
    other.gateways_.clear();
}

RouteManager& RouteManager::operator=(RouteManager&& other) noexcept {
    if (this != &other) {
        cleanup();
        record_path_ = std::move(other.record_path_);
        runner_ = other.runner_;
        routes_ = std::move(other.routes_);
        gateways_ = std::move(other.gateways_);
        other.routes_.clear();
        other.gateways_.clear();
    }
    return *this;
}

RouteManager::~RouteManager() { cleanup(); }

std::expected<void, std::string> RouteManager::add_route(const std::string& ip, const std::string& gateway) {
    if (!net::is_ipv4_text(ip)) return std::unexpected("Invalid IP address: " + ip);
    if (!net::is_ipv4_text(gateway)) return std::unexpected("Invalid gateway address: " + gateway);
    const bool listed = std::find(routes_.begin(), routes_.end(), ip) != routes_.end();
    if (!listed && routes_.size() >= kMaxRoutes) return std::unexpected(too_many_addresses(routes_.size() + 1));
    const auto had = gateways_.find(ip);
    if (!listed || (had != gateways_.end() && had->second == gateway)) {
        // Through the gateway ours already takes, the add leaves it as it
        // is, or puts it back where the system dropped it (its interface went
        // down); it is refused where any other route holds the address.
        if (auto added = run_route(*runner_, "add", ip, gateway); !added) return added;
    } else {
        // Ours moves to the new gateway in one step, never leaving the
        // address (a tunnel's server) to the tunnel; a refused change leaves
        // it where it was. Gone altogether, it is added anew.
        auto changed = run_route(*runner_, "change", ip, gateway);
        if (!changed) {
            if (changed.error().find(kNoRouteOfOurs) == std::string::npos) return changed;
            if (auto added = run_route(*runner_, "add", ip, gateway); !added) return added;
        }
    }
    logging::info(kTarget, "Added bypass route for {}", ip);
    gateways_[ip] = gateway;
    if (!listed) {
        routes_.push_back(ip);
        record();
    }
    return {};
}

void RouteManager::delete_route(const std::string& ip) const {
    // The tool deletes only a route of ours; through the gateway it is
    // known to take when there is one.
    const auto known = gateways_.find(ip);
    std::vector<std::string> args{"delete", ip};
    if (known != gateways_.end()) args.insert(args.end(), {"mask", kHostMask, known->second});
    (void)runner_->run_with_timeout({kRouteProgram, std::move(args)}, kRouteLimitSeconds);
}

std::optional<std::string> RouteManager::default_gateway() const {
    auto run = runner_->run_with_timeout({kRouteProgram, {"print", "0.0.0.0"}}, kRouteLimitSeconds);
    if (!run) return std::nullopt;
    const std::string output = text::from_utf8_lossy(run->stdout_bytes);
    for (auto line : text::lines(output)) {
        auto f = text::split_white_space(line);
        if (f.size() < 3 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
        // "On-link" and other non-addresses are no gateway.
        auto gateway = net::parse_ipv4_text(f[2]);
        if (!gateway || *gateway == net::Ipv4{0, 0, 0, 0}) continue;
        return net::ipv4_text(*gateway);
    }
    return std::nullopt;
}

void RouteManager::record() {
    // An address taken off the list takes its gateway along.
    std::erase_if(gateways_, [&](const auto& entry) {
        return std::find(routes_.begin(), routes_.end(), entry.first) == routes_.end();
    });
    // A value made without a record path has no file to keep.
    if (record_path_.empty()) return;
    std::error_code ec;
    if (routes_.empty()) {
        std::filesystem::remove(record_path_, ec);
        return;
    }
    std::string content;
    for (size_t i = 0; i < routes_.size(); ++i) {
        if (i) content += '\n';
        content += routes_[i];
    }
    if (auto written = platform::atomic_file::write_replacing(record_path_, content, kRecordMode); !written)
        logging::warn(kTarget, "Could not record the bypass routes: {}", written.error().message);
}

void RouteManager::cleanup() {
    auto taken = std::move(routes_);
    routes_.clear();
    for (const auto& ip : taken) {
        delete_route(ip);
        logging::info(kTarget, "Cleaned up bypass route for {}", ip);
    }
    record();
}

}  // namespace corvane_service::routes
