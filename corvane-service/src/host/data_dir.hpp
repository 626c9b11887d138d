#pragma once
// The service's data folder: where it is, making sure it is the service's
// own (an untrusted folder or a link in its place is moved aside, links
// inside it removed), its access rights, and the per-start IPC token.

#include "common_names.hpp"
#include "tunnel/vpn_handler.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::host {

class DataDir {
public:
    // `ProgramData`/Corvane; `ProgramData` unset or not UTF-8: /var/lib/Corvane.
    // Computed afresh on every call.
    static std::filesystem::path path();
    static std::filesystem::path control_dir();
    static std::filesystem::path ipc_token_path();
    static std::filesystem::path cancel_path();

    // Leaves at `folder` a trusted plain folder, or nothing when the move
    // of an untrusted entry works.
    static void check_owner(const std::filesystem::path& folder);
    // Removes links in the tree down to 8 levels below `folder` (depth 0).
    static void remove_links(const std::filesystem::path& folder, unsigned depth);
    // Runs `icacls` with these arguments and logs the outcome under `label`.
    static void run_icacls(const std::vector<std::string>& args, std::string_view label);
    // Owner check, rights, folders, a new token; the initial tunnel state.
    // Fails only when the system random generator fails.
    static std::expected<tunnel::VpnHandler, std::string> harden();
    // What a previous run left behind, removed under the tunnel-state lock
    // before the pipe is served.
    static void cleanup_stale_state(tunnel::VpnHandler& handler);
};

}  // namespace corvane_service::host
