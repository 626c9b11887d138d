#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane_lib {
namespace {

namespace cmd = commands;

// Commands whose bodies come later (the tunnel, the service and the shell):
// their arguments are taken by the frame's rules all the same.
[[nodiscard]] Outcome not_available(const Invocation& invocation) {
    return std::unexpected(fmt::format("Internal error: command {} is not available yet", invocation.name));
}

cmd::Task pending(const cmd::Context&, const Invocation& invocation) { co_return not_available(invocation); }

cmd::Task connect_vpn(const cmd::Context&, const Invocation& invocation) {
    auto request = cmd::take_connect_request(invocation, "request");
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return not_available(invocation);
}

cmd::Task enable_kill_switch(const cmd::Context&, const Invocation& invocation) {
    auto server_ip = cmd::take_text(invocation, "serverIp");
    if (!server_ip) co_return std::unexpected(std::move(server_ip.error()));
    auto server_port = cmd::take_port(invocation, "serverPort");
    if (!server_port) co_return std::unexpected(std::move(server_port.error()));
    auto tunnel_interface = cmd::take_text(invocation, "tunnelInterface");
    if (!tunnel_interface) co_return std::unexpected(std::move(tunnel_interface.error()));
    auto bypass_ips = cmd::take_optional_text_list(invocation, "bypassIps");
    if (!bypass_ips) co_return std::unexpected(std::move(bypass_ips.error()));
    auto allow_split_tunnel = cmd::take_optional_bool(invocation, "allowSplitTunnel");
    if (!allow_split_tunnel) co_return std::unexpected(std::move(allow_split_tunnel.error()));
    co_return not_available(invocation);
}

Outcome update_tray(const cmd::Context&, const Invocation& invocation) {
    auto labels = cmd::take_json(invocation, "labels");
    if (!labels) return std::unexpected(std::move(labels.error()));
    return not_available(invocation);
}

Outcome get_autostart(const cmd::Context&, const Invocation& invocation) { return not_available(invocation); }

Outcome set_autostart(const cmd::Context&, const Invocation& invocation) {
    auto enabled = cmd::take_bool(invocation, "enabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    return not_available(invocation);
}

constexpr CommandEntry task(std::string_view name, TaskBody body) { return {name, Mode::task, body, nullptr}; }
constexpr CommandEntry inline_call(std::string_view name, InlineBody body) {
    return {name, Mode::inline_call, nullptr, body};
}

constexpr std::array<CommandEntry, 36> kCommands = {
    task("connect_vpn", connect_vpn),
    task("disconnect_vpn", pending),
    task("get_vpn_status", pending),
    task("check_service", pending),
    task("get_servers", pending),
    task("get_server_replacements", pending),
    task("ping_servers", cmd::ping_servers),
    task("enable_kill_switch", enable_kill_switch),
    task("disable_kill_switch", pending),
    task("get_api_bypass_ips", cmd::get_api_bypass_ips),
    task("list_running_apps", cmd::list_running_apps),
    task("login", cmd::login),
    task("register", cmd::register_account),
    task("logout", pending),
    task("get_auth_status", cmd::get_auth_status),
    task("get_app_config", cmd::get_app_config),
    task("get_api_base_url", cmd::get_api_base_url),
    task("get_website_url", cmd::get_website_url),
    task("open_url", cmd::open_url),
    task("check_update", cmd::check_update),
    task("track_events", cmd::track_events),
    task("verify_login_2fa", cmd::verify_login_2fa),
    task("verify_backup_code", cmd::verify_backup_code),
    task("enable_2fa", cmd::enable_2fa),
    task("verify_2fa", cmd::verify_2fa),
    task("disable_2fa", cmd::disable_2fa),
    task("google_login", cmd::google_login),
    task("get_account_info", cmd::get_account_info),
    task("update_alert_email", cmd::update_alert_email),
    task("resend_confirmation_email", cmd::resend_confirmation_email),
    task("show_main_window", pending),
    task("reveal_main_window", pending),
    inline_call("update_tray", update_tray),
    inline_call("get_autostart", get_autostart),
    inline_call("set_autostart", set_autostart),
    task("get_diagnostics", pending),
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace corvane_lib
