#include "guards/kill_switch/bridge.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "guards/filter_keys.hpp"
#include "guards/guard_session.hpp"
#include "guards/kill_switch/filter_set.hpp"
#include "guards/kill_switch/kill_switch.hpp"

#include <fmt/format.h>

namespace corvane_service::guards::kill_switch {

namespace pw = platform::wfp;

namespace {

constexpr std::string_view kTarget = "corvane_service::kill_switch";

}  // namespace

std::expected<bool, std::string> delete_bridge_objects(pw::Engine& engine) {
    bool removed = false;
    // Indexes are dense from 0: the first missing one ends the bridge.
    for (uint32_t index = 0; index <= wfp::keys::kMaxBridgeFilterIndex; ++index) {
        auto st = engine.filter_delete_by_key(wfp::keys::bridge_filter_key(static_cast<uint16_t>(index)));
        if (st == pw::kFilterNotFound) break;
        if (st != pw::kSuccess)
            return std::unexpected(
                fmt::format("Failed to delete bridge filter {}: error code {}", index, wfp::hex_status(st)));
        removed = true;
    }
    auto st = engine.sublayer_delete_by_key(wfp::keys::bridge_sublayer);
    if (st == pw::kSuccess)
        removed = true;
    else if (st != pw::kSublayerNotFound)
        return std::unexpected(fmt::format("Failed to delete bridge sublayer: error code {}", wfp::hex_status(st)));
    return removed;
}

std::expected<void, std::string> arm_bridge(std::optional<std::pair<net::Ipv4, uint16_t>> endpoint,
                                            const std::vector<net::Ipv4>& bypass_ips) {
    auto engine = open_session(SessionLifetime::plain, kSessionTexts);
    if (!engine) return std::unexpected(engine.error());
    auto committed = commit_in_transaction(*engine, kSessionTexts, [&](pw::Engine& e) -> SessionResult {
        // A bridge left from an earlier stop is replaced, not doubled.
        if (auto deleted = delete_bridge_objects(e); !deleted) return std::unexpected(deleted.error());
        KillSwitch bridge_set = KillSwitch::bridge();
        std::optional<net::Ipv4> server;
        if (endpoint) server = endpoint->first;
        return add_filters(bridge_set, e, server, std::nullopt, bypass_ips, {});
    });
    if (!committed) return committed;
    (void)engine->close();
    logging::info(kTarget, "Kill switch bridge armed: traffic stays blocked while the service is stopped");
    return {};
}

std::expected<bool, std::string> remove_bridge() {
    auto engine = open_session(SessionLifetime::plain, kSessionTexts);
    if (!engine) return std::unexpected(engine.error());
    bool removed = false;
    auto committed = commit_in_transaction(*engine, kSessionTexts, [&](pw::Engine& e) -> SessionResult {
        auto deleted = delete_bridge_objects(e);
        if (!deleted) return std::unexpected(deleted.error());
        removed = *deleted;
        return {};
    });
    if (!committed) return std::unexpected(committed.error());
    (void)engine->close();
    if (removed) logging::info(kTarget, "Kill switch bridge removed");
    return removed;
}

}  // namespace corvane_service::guards::kill_switch
