#pragma once
// What the app's own scheme answers: the embedded front end by path, with
// the content type told by the file's extension; anything else is 404.

#include "shell/embedded_files.hpp"

#include <span>
#include <string>
#include <string_view>

namespace corvane_lib::shell {

// The page's one origin, corvane://app: a fixed host keeps local storage
// across runs.
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "corvane://app";
inline constexpr std::string_view kAppStartUrl = "corvane://app/index.html";

struct AssetResponse {
    int status = 404;
    std::string content_type;
    std::string body;
};

[[nodiscard]] std::string_view content_type_for(std::string_view path);

// True for the app's origin: scheme, host and nothing else before the path.
[[nodiscard]] bool is_app_url(std::string_view url);

// The file for `path` ("/" is the page) on the host `host`.
[[nodiscard]] AssetResponse serve_asset(std::span<const EmbeddedFile> files, std::string_view host,
                                        std::string_view path);

}  // namespace corvane_lib::shell
