#include "host/data_dir.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "exec/command_runner.hpp"
#include "exec/console_output.hpp"
#include "host/cancel_sentinel.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/file_security.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "platform/safe_fs.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace corvane_service::host {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";

constexpr std::string_view kControlFolder = "control";
constexpr std::string_view kCancelFile = "cancel";
constexpr std::string_view kTokenFile = "ipc_token";
constexpr std::string_view kRoutesRecord = "bypass_routes.txt";
constexpr std::array<std::string_view, 3> kEngineFolders = {"wireguard", "openvpn", "xray"};
constexpr std::string_view kUntrustedName = "Corvane.untrusted-{}";
// Where an earlier build set `control` aside whole at a start; taken up
// once, as the cancel folders are removed.
constexpr std::string_view kAsideFolder = "control.aside";
constexpr unsigned kMaxLinkDepth = 8;
constexpr uint64_t kIcaclsLimitSeconds = 30;
constexpr auto kConnectWindow = std::chrono::seconds(5);

// The grants, in the tool's own terms.
constexpr std::string_view kSystem = "*S-1-5-18";
constexpr std::string_view kSystemFull = "*S-1-5-18:(OI)(CI)F";
constexpr std::string_view kAdminsFull = "*S-1-5-32-544:(OI)(CI)F";
constexpr std::string_view kUsersList = "*S-1-5-4:(RX)";
// On `control` itself only: inherited, it would be passed on at once to the
// entries already there, which other users may own.
constexpr std::string_view kUsersModify = "*S-1-5-4:M";
constexpr std::string_view kUsersRead = "*S-1-5-4:R";
constexpr std::string_view kResetLabel = "reset ACL of existing data files";
constexpr std::string_view kOwnerLabel = "give existing data files to SYSTEM";

using platform::safe_fs::Dir;
using platform::safe_fs::Kind;

std::string quoted(const std::filesystem::path& path) { return text::quoted(path.string()); }

// "FOLDER/*" for each folder directly in the data folder but `control`, in
// name order: what the hardening resets and takes over below them.
[[nodiscard]] std::vector<std::string> walked_folders(const std::filesystem::path& data) {
    std::vector<std::string> out;
    auto dir = Dir::open(data);
    if (!dir) return out;
    auto names = dir->list();
    if (!names) return out;
    std::ranges::sort(*names);
    for (const auto& name : *names) {
        auto info = dir->stat(name);
        if (name == kControlFolder || name == kAsideFolder || !info || info->kind != Kind::directory) continue;
        out.push_back((data / name / "*").string());
    }
    return out;
}

[[nodiscard]] std::string hex(std::span<const std::byte> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
    return out;
}

[[nodiscard]] int64_t wall_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(platform::clock::wall_now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Creates the folder (and missing parents) with owner-only rights: a new
// entry here does not inherit rights as it would on Windows.
void create_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    (void)platform::safe_fs::create_folder(folder, platform::file_security::kPrivateFolderMode);
}

void remove_link(const Dir& dir, const std::string& name, const std::filesystem::path& shown) {
    logging::warn(kTarget, "Data folder entry {} is a link, removing it", quoted(shown / name));
    if (!dir.unlink_file(name)) (void)dir.remove_empty_dir(name);
}

void remove_links_in(const Dir& dir, const std::filesystem::path& shown, unsigned depth) {
    if (depth > kMaxLinkDepth) return;
    auto names = dir.list();
    if (!names) return;
    for (const auto& name : *names) {
        auto info = dir.stat(name);
        if (!info) continue;
        if (info->kind == Kind::link) {
            remove_link(dir, name, shown);
        } else if (info->kind == Kind::directory && depth == 0 && name == kControlFolder) {
            // Every local user fills `control` at will: only the name the
            // service reads there is looked at, so a start costs the same
            // whatever it holds, and the rest is theirs.
            auto control = dir.open_subdir(name);
            auto cancel = control ? control->stat(kCancelFile) : std::unexpected(control.error());
            if (cancel && cancel->kind == Kind::link) remove_link(*control, std::string(kCancelFile), shown / name);
        } else if (info->kind == Kind::directory && depth == 0 && name == kAsideFolder) {
            // Other users' entries, on their way back to `control`.
        } else if (info->kind == Kind::directory && depth + 1 <= kMaxLinkDepth) {
            if (auto sub = dir.open_subdir(name)) remove_links_in(*sub, shown / name, depth + 1);
        }
    }
}

}  // namespace

std::filesystem::path DataDir::path() { return platform::known_folders::service_data_dir(); }

std::filesystem::path DataDir::control_dir() { return path() / kControlFolder; }
std::filesystem::path DataDir::ipc_token_path() { return path() / kTokenFile; }
std::filesystem::path DataDir::cancel_path() { return control_dir() / kCancelFile; }

void DataDir::check_owner(const std::filesystem::path& folder) {
    auto info = platform::safe_fs::stat_entry(folder);
    if (!info) return;
    bool is_link = info->kind == Kind::link;
    if (!is_link && info->kind == Kind::directory) {
        auto owner = platform::file_security::owner_of(folder);
        if (!owner) {
            logging::warn(kTarget, "Could not read the owner of {}: error {}", quoted(folder), owner.error());
        } else if (platform::file_security::is_trusted_owner(*owner)) {
            remove_links(folder, 0);
            return;
        }
    }
    std::filesystem::path aside = folder.parent_path() / fmt::format(fmt::runtime(kUntrustedName), wall_seconds());
    // Never over an entry moved aside before: that would destroy it.
    if (auto moved = platform::safe_fs::move_no_replace(folder, aside); !moved) {
        logging::error(kTarget, "Data folder was not created by the service and could not be moved: {}",
                       moved.error().text);
        return;
    }
    logging::warn(kTarget, "Data folder was not created by the service (link: {}), moved to {}", is_link,
                  quoted(aside));
}

void DataDir::remove_links(const std::filesystem::path& folder, unsigned depth) {
    if (depth > kMaxLinkDepth) return;
    auto dir = Dir::open(folder);
    if (!dir) return;
    remove_links_in(*dir, folder, depth);
}

DataDir::DataDir(std::shared_ptr<const exec::CommandRunner> runner, engines::ServiceFolder service_folder,
                 std::shared_ptr<AsideFolder> aside)
    : runner_(std::move(runner)), service_folder_(std::move(service_folder)), aside_(std::move(aside)) {}

void DataDir::run_icacls(const std::vector<std::string>& args, std::string_view label) const {
    auto result = runner_->run_with_timeout(exec::Command{"icacls", args}, kIcaclsLimitSeconds);
    if (!result) {
        logging::error(kTarget, "Failed to run icacls ({}): {}", label, result.error().text);
        return;
    }
    if (result->exit_code == 0) {
        logging::debug(kTarget, "icacls {}: OK", label);
        return;
    }
    logging::error(kTarget, "icacls {} failed (exit code Some({})): {} {}", label, result->exit_code,
                   text::trim(exec::decode_console_output(result->stderr_bytes)),
                   text::trim(exec::decode_console_output(result->stdout_bytes)));
}

std::expected<tunnel::VpnHandler, std::string> DataDir::harden() const {
    const std::filesystem::path data = path();
    check_owner(data);
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    auto aside = aside_ ? aside_ : std::make_shared<AsideFolder>();

    auto info = platform::safe_fs::stat_entry(data);
    if (info && info->kind == Kind::directory) {
        const std::string every_entry = (data / "*").string();
        run_icacls({data.string(), "/setowner", std::string(kSystem), "/C", "/Q"}, "give the data directory to SYSTEM");
        run_icacls({data.string(), "/inheritance:r", "/grant", std::string(kSystemFull), "/grant",
                    std::string(kAdminsFull), "/grant", std::string(kUsersList)},
                   "set ACL on data directory");
        remove_links(data, 0);
        // Every local user may put entries in `control`, other users' files
        // among them: those stay as they are, never given to the system nor
        // opened to the folder's users. So the walks go below every folder
        // but that one, and the entries of the data folder itself are taken
        // one level deep only.
        const auto below = walked_folders(data);
        run_icacls({every_entry, "/reset", "/C", "/Q"}, kResetLabel);
        for (const auto& folder : below) run_icacls({folder, "/reset", "/T", "/C", "/Q"}, kResetLabel);
        run_icacls({every_entry, "/setowner", std::string(kSystem), "/C", "/Q"}, kOwnerLabel);
        for (const auto& folder : below)
            run_icacls({folder, "/setowner", std::string(kSystem), "/T", "/C", "/Q"}, kOwnerLabel);
    } else {
        logging::error(kTarget, "Data folder {} is not a plain folder: its ACL is left alone", quoted(data));
    }

    const std::filesystem::path control = data / kControlFolder;
    create_private_folder(control);
    run_icacls({control.string(), "/grant", std::string(kUsersModify)}, "grant INTERACTIVE modify on control dir");
    if (auto left = platform::safe_fs::stat_entry(data / kAsideFolder); left && left->kind == Kind::directory)
        aside->take_up(data, std::string(kAsideFolder), control,
                       [] { return stale_name(platform::clock::wall_now()); });

    if (auto dir = Dir::open(data)) (void)dir->unlink_file(kCancelFile);
    for (auto name : kEngineFolders) create_private_folder(data / name);

    std::array<std::byte, 24> random{};
    if (auto drawn = platform::random::fill(random); !drawn) {
        logging::error(kTarget, "The system random generator failed: {}", drawn.error());
        return std::unexpected("The system random generator failed: " + drawn.error());
    }
    std::string mgmt_password = hex(std::span(random).subspan(0, 8));
    std::string token = hex(std::span(random).subspan(8, 16));

    const std::filesystem::path token_path = data / kTokenFile;
    // Replaced whole, so the application never reads half a token.
    if (auto written =
            platform::atomic_file::write_replacing(token_path, token, platform::file_security::kPrivateFileMode);
        !written) {
        logging::error(kTarget, "Failed to write IPC token: {}", written.error().text());
    } else {
        run_icacls({token_path.string(), "/grant", std::string(kUsersRead)}, "grant INTERACTIVE read on ipc_token");
        logging::info(kTarget, "IPC token written to {}", quoted(token_path));
    }

    tunnel::VpnHandler handler;
    handler.data_dir = data;
    handler.wireguard_dir = data / kEngineFolders[0];
    handler.openvpn_dir = data / kEngineFolders[1];
    handler.xray_dir = data / kEngineFolders[2];
    handler.openvpn_mgmt_password = std::move(mgmt_password);
    handler.ipc_token = std::move(token);
    handler.cancel_path = control / kCancelFile;
    handler.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    handler.cancel_aside = std::move(aside);
    handler.runner = runner_;
    handler.service_folder = service_folder_;
    handler.routes = routes::RouteManager(data / kRoutesRecord, runner_);
    auto now = std::chrono::steady_clock::now();
    handler.last_supervision = now;
    // The first connect is never rate limited.
    handler.last_connect = now.time_since_epoch() >= kConnectWindow ? now - kConnectWindow : now;
    return handler;
}

}  // namespace corvane_service::host
