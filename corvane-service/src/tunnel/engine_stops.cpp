// The engine-specific steps of the teardown and of the supervision. The
// engines arrive one by one; until an engine can be started there is
// nothing of it to stop or to watch, and its step finds nothing.

#include "tunnel/vpn_handler.hpp"

asio::awaitable<void> VpnHandler::stop_openvpn() {
    if (openvpn_child) co_await process::wait_blocking(*std::exchange(openvpn_child, std::nullopt));
}

asio::awaitable<bool> VpnHandler::stop_singbox() {
    if (xray_child) co_await process::wait_blocking(*std::exchange(xray_child, std::nullopt));
    if (singbox_child) co_await process::wait_blocking(*std::exchange(singbox_child, std::nullopt));
    co_return false;
}

std::optional<std::string> VpnHandler::wireguard_loss_reason() { return std::nullopt; }
std::optional<std::string> VpnHandler::openvpn_loss_reason() { return std::nullopt; }
std::optional<std::string> VpnHandler::xray_loss_reason() { return std::nullopt; }

void wireguard_tunnel::uninstall(const std::filesystem::path&) {}
