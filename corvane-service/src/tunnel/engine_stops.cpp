// The engine-specific steps of the teardown and of the supervision. The
// engines arrive one by one; a step whose engine is not built yet says so
// at error level rather than pass for a check that found nothing.

#include "common_names.hpp"
#include "tunnel/vpn_handler.hpp"

#include "common/log.hpp"

namespace corvane_service::tunnel {

asio::awaitable<void> VpnHandler::stop_openvpn() {
    if (openvpn_child) co_await engines::process::wait_blocking(*std::exchange(openvpn_child, std::nullopt));
}

asio::awaitable<bool> VpnHandler::stop_singbox() {
    if (xray_child) co_await engines::process::wait_blocking(*std::exchange(xray_child, std::nullopt));
    if (singbox_child) co_await engines::process::wait_blocking(*std::exchange(singbox_child, std::nullopt));
    co_return false;
}

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";

[[nodiscard]] std::optional<std::string> unbuilt_check(std::string_view engine) {
    logging::error(kTarget, "{} tunnel supervision is not implemented: the tunnel is not watched", engine);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> VpnHandler::wireguard_loss_reason() { return unbuilt_check("WireGuard"); }
std::optional<std::string> VpnHandler::openvpn_loss_reason() { return unbuilt_check("OpenVPN"); }
std::optional<std::string> VpnHandler::xray_loss_reason() { return unbuilt_check("Xray"); }

}  // namespace corvane_service::tunnel
