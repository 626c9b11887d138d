#pragma once
// The service's data folder: where it is, making sure it is the service's
// own (an untrusted folder or a link in its place is moved aside, links
// inside it removed), its access rights, and the per-start IPC token.

#include "common_names.hpp"
#include "engines/locate.hpp"
#include "exec/command_runner.hpp"
#include "host/aside_folder.hpp"
#include "tunnel/vpn_handler.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::host {

class DataDir {
public:
    // `runner` runs `icacls` and goes into the tunnel state the hardening
    // builds, with the folder the engines are looked for in.
    // `aside` removes the cancel folders and takes up what an earlier build
    // set aside (tests hold it); none: one of its own per start.
    explicit DataDir(std::shared_ptr<const exec::CommandRunner> runner,
                     engines::ServiceFolder service_folder = engines::service_folder(),
                     std::shared_ptr<AsideFolder> aside = nullptr);

    // The service data folder both programs share (`ProgramData`/Corvane;
    // `ProgramData` unset or not UTF-8: /var/lib/Corvane), computed afresh
    // on every call.
    [[nodiscard]] static std::filesystem::path path();
    [[nodiscard]] static std::filesystem::path control_dir();
    [[nodiscard]] static std::filesystem::path ipc_token_path();
    [[nodiscard]] static std::filesystem::path cancel_path();

    // Leaves at `folder` a trusted plain folder, or nothing when the move
    // of an untrusted entry works. The program entry runs it before anything
    // else exists.
    static void check_owner(const std::filesystem::path& folder);
    // Removes links in the tree down to 8 levels below `folder` (depth 0);
    // in `control` only at the name the service reads, and none in what an
    // earlier build set aside.
    static void remove_links(const std::filesystem::path& folder, unsigned depth);
    // Runs `icacls` with these arguments and logs the outcome under `label`.
    void run_icacls(const std::vector<std::string>& args, std::string_view label) const;
    // Owner check, rights, folders, a new token; the initial tunnel state.
    // What users put in `control` stays as it is: neither walked nor
    // given other rights, moved or removed.
    // Fails only when the system random generator fails.
    [[nodiscard]] std::expected<tunnel::VpnHandler, std::string> harden() const;
    // What a previous run left behind, removed under the tunnel-state lock
    // before the pipe is served, with the state's own runner.
    static void cleanup_stale_state(tunnel::VpnHandler& handler);

private:
    std::shared_ptr<const exec::CommandRunner> runner_;
    engines::ServiceFolder service_folder_;
    std::shared_ptr<AsideFolder> aside_;
};

}  // namespace corvane_service::host
