/*
 * Answers a request for the app's scheme from the embedded files, without any WebKit types. The
 * host is checked first, then the path is looked up, inflated and given a content type.
 */
#include "shell/asset_server.hpp"

#include <array>
#include <utility>

namespace corvane_lib::shell {
namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
}};

}  // namespace

std::string_view content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension and gets
    // the default type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return kDefaultType;
    const std::string_view extension = path.substr(dot + 1);
    // The match is case-sensitive, so "PNG" falls through to the default.
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    return kDefaultType;
}

bool is_app_url(std::string_view url) {
    const std::string prefix = std::string(kAppOrigin);
    if (!url.starts_with(prefix)) return false;
    const std::string_view rest = url.substr(prefix.size());
    return rest.empty() || rest.front() == '/';
}

AssetResponse serve_asset(std::span<const EmbeddedFile> files, std::string_view host, std::string_view path) {
    AssetResponse response;
    // The untouched response is already a 404 with no type and no body.
    if (host != kAppHost) return response;
    // Rewritten before the lookup, so the content type also comes from the html extension.
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* file = find_file(files, path);
    if (file == nullptr) return response;
    auto bytes = inflate(*file);
    if (!bytes) {
        // The file exists but could not be inflated, hence 500 rather than 404.
        response.status = 500;
        return response;
    }
    response.status = 200;
    response.content_type = std::string(content_type_for(path));
    if (response.content_type.starts_with("text/") || response.content_type == "application/json")
        response.content_type += "; charset=utf-8";
    response.body = std::move(*bytes);
    return response;
}

}  // namespace corvane_lib::shell
