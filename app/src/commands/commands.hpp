#pragma once
// The bodies of the front end's commands. Each takes its own arguments from
// the invocation (the frame's rules, commands/args.hpp) and gives its
// answer as JSON text or its error text.

#include "commands/context.hpp"

namespace corvane_lib::commands {

// Sign-in and session.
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
[[nodiscard]] Task ping_servers(const Context& context, const Invocation& invocation);

// Kill switch.
[[nodiscard]] Task get_api_bypass_ips(const Context& context, const Invocation& invocation);

// Running applications for split tunnelling.
[[nodiscard]] Task list_running_apps(const Context& context, const Invocation& invocation);

}  // namespace corvane_lib::commands
