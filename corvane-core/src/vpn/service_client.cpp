#include "vpn/service_client.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/file_security.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"

namespace corvane_core::vpn {

std::filesystem::path service_data_dir() { return platform::known_folders::service_data_dir(); }

std::filesystem::path ipc_token_path() { return service_data_dir() / kIpcTokenFileName; }

std::filesystem::path cancel_file_path() { return service_data_dir() / kControlFolderName / kCancelFileName; }

std::string read_ipc_token() {
    const auto path = ipc_token_path();
    auto content = platform::safe_fs::read_file(path);
    std::string failure;
    if (!content) {
        failure = content.error().text;
    } else if (!corvane_common::text::is_valid_utf8(*content)) {
        failure = "the file is not valid UTF-8";
    } else {
        return std::string(corvane_common::text::trim(*content));
    }
    corvane_common::logging::error(kServiceClientLogTarget,
                                   "Failed to read IPC token from {}: {} — commands will fail auth", path.string(),
                                   failure);
    return {};
}

void request_cancel() {
    // `control` is writable by every local user: what stands at the name
    // may have been planted. A link is never followed and a FIFO never
    // waited on; anything but a plain file of this user with no other name
    // (another user's hard link to one of ours) is left alone.
    (void)platform::safe_fs::write_plain_file(cancel_file_path(), kCancelFileContent,
                                              platform::file_security::kUserWritableFile);
}

}  // namespace corvane_core::vpn
