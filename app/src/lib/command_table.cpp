/*
 * Binds each command name the front end may invoke to the function that runs it and to the way it
 * runs. The table is a compile-time array of function pointers, which find_command searches by
 * name and Dispatcher::dispatch calls according to the entry's mode. The two window commands are
 * defined here because they only forward to the shell's hooks; the other bodies come from the
 * commands namespace.
 */
#include "commands/commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/process_values.hpp"

#include <array>

namespace corvane_lib {
namespace {

namespace cmd = commands;

// The window is the shell's: without one (no hooks) there is nothing to show.
cmd::Task show_main_window(const cmd::Context& context, const Invocation&) {
    // While START_HIDDEN is set the request is skipped but still answered with null, so the front
    // end sees success either way.
    if (!START_HIDDEN.load() && context.shell.show_main_window) context.shell.show_main_window();
    co_return "null";
}

// Does not look at START_HIDDEN, so the hook runs after a hidden start too.
cmd::Task reveal_main_window(const cmd::Context& context, const Invocation&) {
    if (context.shell.reveal_main_window) context.shell.reveal_main_window();
    co_return "null";
}

// This helper and the next set a mode together with its one matching body and leave the other
// null; dispatch picks the body by mode without a null check, so the two must agree.
constexpr CommandEntry task(std::string_view name, TaskBody body) { return {name, Mode::task, body, nullptr}; }
constexpr CommandEntry inline_call(std::string_view name, InlineBody body) {
    return {name, Mode::inline_call, nullptr, body};
}

// The size must match the rows: a shorter list still compiles, and the spare entries get an empty
// name and null bodies, which an invocation with an empty name would match.
constexpr std::array<CommandEntry, 36> kCommands = {
    task("connect_vpn", cmd::connect_vpn),
    task("disconnect_vpn", cmd::disconnect_vpn),
    task("get_vpn_status", cmd::get_vpn_status),
    task("check_service", cmd::check_service),
    task("get_servers", cmd::get_servers),
    task("get_server_replacements", cmd::get_server_replacements),
    task("ping_servers", cmd::ping_servers),
    task("enable_kill_switch", cmd::enable_kill_switch),
    task("disable_kill_switch", cmd::disable_kill_switch),
    task("get_api_bypass_ips", cmd::get_api_bypass_ips),
    task("list_running_apps", cmd::list_running_apps),
    task("login", cmd::login),
    task("register", cmd::register_account),
    task("logout", cmd::logout),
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
    task("show_main_window", show_main_window),
    task("reveal_main_window", reveal_main_window),
    inline_call("update_tray", cmd::update_tray),
    inline_call("get_autostart", cmd::get_autostart),
    inline_call("set_autostart", cmd::set_autostart),
    task("get_diagnostics", cmd::get_diagnostics),
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace corvane_lib
