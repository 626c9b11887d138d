#include "host/stop_steps.hpp"

#include "common/log.hpp"
#include "common_names.hpp"
#include "guards/kill_switch/bridge.hpp"
#include "tunnel/vpn_handler.hpp"

namespace corvane_service::host {

namespace {

constexpr std::string_view kVpnTarget = "corvane_service::vpn_handler";

}  // namespace

asio::awaitable<void> run_stop_steps(tunnel::VpnHandler& handler) {
    if (handler.kill_switch.is_active() && handler.kill_switch_request) {
        // Committed before the teardown closes the kill switch's own
        // session, so traffic stays blocked across the stop.
        std::optional<std::pair<net::Ipv4, uint16_t>> endpoint;
        if (handler.endpoint_ip) endpoint.emplace(*handler.endpoint_ip, handler.endpoint_port.value_or(0));
        if (auto armed = guards::kill_switch::arm_bridge(endpoint, handler.kill_switch_request->bypass_ips); !armed) {
            logging::error(kVpnTarget, "Kill switch bridge could not be armed: {}", armed.error());
        }
    }
    (void)co_await handler.disconnect(false);
}

}  // namespace corvane_service::host
