#pragma once
// The bodies of the front end's commands. Each takes its own arguments from
// the invocation (the frame's rules, commands/args.hpp) and gives its
// answer as JSON text or its error text.

#include "commands/context.hpp"

namespace corvane_lib::commands {

// Tunnel.
[[nodiscard]] Task connect_vpn(const Context& context, const Invocation& invocation);
[[nodiscard]] Task disconnect_vpn(const Context& context, const Invocation& invocation);
[[nodiscard]] Task get_vpn_status(const Context& context, const Invocation& invocation);
[[nodiscard]] Task check_service(const Context& context, const Invocation& invocation);

// Sign-in and session.
[[nodiscard]] Task logout(const Context& context, const Invocation& invocation);
[[nodiscard]] Task login(const Context& context, const Invocation& invocation);
[[nodiscard]] Task register_account(const Context& context, const Invocation& invocation);
[[nodiscard]] Task get_auth_status(const Context& context, const Invocation& invocation);

// Second factor.
[[nodiscard]] Task verify_login_2fa(const Context& context, const Invocation& invocation);
[[nodiscard]] Task verify_backup_code(const Context& context, const Invocation& invocation);
[[nodiscard]] Task enable_2fa(const Context& context, const Invocation& invocation);
[[nodiscard]] Task verify_2fa(const Context& context, const Invocation& invocation);
[[nodiscard]] Task disable_2fa(const Context& context, const Invocation& invocation);

// Google sign-in.
[[nodiscard]] Task google_login(const Context& context, const Invocation& invocation);

// Account.
[[nodiscard]] Task get_account_info(const Context& context, const Invocation& invocation);
[[nodiscard]] Task update_alert_email(const Context& context, const Invocation& invocation);
[[nodiscard]] Task resend_confirmation_email(const Context& context, const Invocation& invocation);

// App information, update and links.
[[nodiscard]] Task get_app_config(const Context& context, const Invocation& invocation);
[[nodiscard]] Task get_api_base_url(const Context& context, const Invocation& invocation);
[[nodiscard]] Task get_website_url(const Context& context, const Invocation& invocation);
[[nodiscard]] Task open_url(const Context& context, const Invocation& invocation);
[[nodiscard]] Task check_update(const Context& context, const Invocation& invocation);
[[nodiscard]] Task track_events(const Context& context, const Invocation& invocation);

// Servers and latency.
[[nodiscard]] Task get_servers(const Context& context, const Invocation& invocation);
[[nodiscard]] Task get_server_replacements(const Context& context, const Invocation& invocation);
[[nodiscard]] Task ping_servers(const Context& context, const Invocation& invocation);

// Kill switch.
[[nodiscard]] Task enable_kill_switch(const Context& context, const Invocation& invocation);
[[nodiscard]] Task disable_kill_switch(const Context& context, const Invocation& invocation);
[[nodiscard]] Task get_api_bypass_ips(const Context& context, const Invocation& invocation);

// Running applications for split tunnelling.
[[nodiscard]] Task list_running_apps(const Context& context, const Invocation& invocation);

// Start at logon: inline, on the calling thread.
[[nodiscard]] Outcome get_autostart(const Context& context, const Invocation& invocation);
[[nodiscard]] Outcome set_autostart(const Context& context, const Invocation& invocation);

// Diagnostics report.
[[nodiscard]] Task get_diagnostics(const Context& context, const Invocation& invocation);

// Tray texts; inline, on the main loop's thread.
[[nodiscard]] Outcome update_tray(const Context& context, const Invocation& invocation);

}  // namespace corvane_lib::commands
