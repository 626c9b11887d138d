// The app's scheme: embedded files by path with their content type, 404
// for anything else, damaged data never served.

#include "shell/asset_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace shell = corvane_lib::shell;

namespace {

struct Packed {
    std::string path;
    std::vector<unsigned char> bytes;
    size_t size;
};

Packed pack(std::string path, const std::string& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::vector<unsigned char> out(length);
    compress(out.data(), &length, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
    out.resize(length);
    return {std::move(path), std::move(out), data.size()};
}

TEST(AssetServer, ServesEmbeddedFilesByPathAndNothingElse) {
    std::vector<Packed> packed = {pack("/assets/app.js", "console.log(1)"), pack("/assets/x.woff2", "font"),
                                  pack("/index.html", "<html></html>")};
    std::vector<shell::EmbeddedFile> files;
    for (const auto& p : packed) files.push_back({p.path, p.bytes, p.size});

    struct Case {
        const char* host;
        const char* path;
        int status;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"app", "/", 200, "text/html; charset=utf-8", "<html></html>"},
        {"app", "", 200, "text/html; charset=utf-8", "<html></html>"},
        {"app", "/index.html", 200, "text/html; charset=utf-8", "<html></html>"},
        {"app", "/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
        {"app", "/assets/x.woff2", 200, "font/woff2", "font"},
        {"app", "/assets/missing.js", 404, "", ""},
        {"app", "/assets/../index.html", 404, "", ""},
        {"app", "/Index.html", 404, "", ""},
        {"app", "index.html", 404, "", ""},
        {"other", "/index.html", 404, "", ""},
        {"", "/index.html", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto response = shell::serve_asset(files, c.host, c.path);
        EXPECT_EQ(response.status, c.status) << c.host << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.host << c.path;
        EXPECT_EQ(response.body, c.body) << c.host << c.path;
    }

    // Bytes that do not inflate to the recorded size are never served.
    std::vector<shell::EmbeddedFile> damaged = {{"/index.html", packed[2].bytes, packed[2].size + 1}};
    EXPECT_EQ(shell::serve_asset(damaged, "app", "/").status, 500);
    std::vector<unsigned char> cut(packed[2].bytes.begin(), packed[2].bytes.end() - 2);
    damaged = {{"/index.html", cut, packed[2].size}};
    EXPECT_EQ(shell::serve_asset(damaged, "app", "/").status, 500);
}

TEST(AssetServer, ContentTypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.html", "text/html"},
        {"/a.js", "text/javascript"},
        {"/a.css", "text/css"},
        {"/a.json", "application/json"},
        {"/a.png", "image/png"},
        {"/a.svg", "image/svg+xml"},
        {"/a.woff", "font/woff"},
        {"/a.woff2", "font/woff2"},
        {"/a.jpg", "image/jpeg"},
        {"/a.JS", "application/octet-stream"},
        {"/a", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/a.bin", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(shell::content_type_for(path), type) << path;
}

TEST(AssetServer, TheAppsOriginOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"corvane://app", true},
        {"corvane://app/", true},
        {"corvane://app/index.html#/login", true},
        {"corvane://application/", false},
        {"corvane://app.evil/", false},
        {"corvane://app:8080/", false},
        {"corvane://app@evil/", false},
        {"https://app/", false},
        {"CORVANE://app/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, app] : cases) EXPECT_EQ(shell::is_app_url(url), app) << url;
}

TEST(AssetServer, TheRealFrontEndIsEmbedded) {
    const auto files = shell::frontend_files();
    const auto page = shell::serve_asset(files, "app", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
    // Every file inflates to its recorded size.
    for (const auto& file : files) EXPECT_TRUE(shell::inflate(file)) << file.path;
}

}  // namespace
