#pragma once
// The application's embedded configuration document (identifier, version)
// and what the API access layer reads from it.

#include <string>
#include <string_view>

namespace corvane_core {

// The per-user data folder's name inside the roaming application-data folder.
inline constexpr std::string_view kAppDataFolderName = "com.corvane.app";

// The version the client announces: the text of "version" in the embedded
// document, "0.0.0" when there is none.
[[nodiscard]] std::string app_version();

// The same rule on any document text.
[[nodiscard]] std::string version_from_config_document(std::string_view document);

}  // namespace corvane_core
