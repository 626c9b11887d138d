#pragma once
// Files built into the program, each compressed with zlib: the front end's
// bundle, whose list a generated source defines.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane_lib::shell {

struct EmbeddedFile {
    // Below the packed folder, with a leading slash: "/assets/index.js".
    std::string_view path;
    std::span<const unsigned char> compressed;
    std::size_t size = 0;
};

// Sorted by path.
[[nodiscard]] std::span<const EmbeddedFile> frontend_files();

// The entry of exactly `path`, or null.
[[nodiscard]] const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

// The file's bytes; fails when they do not inflate to the recorded size.
[[nodiscard]] std::expected<std::string, std::string> inflate(const EmbeddedFile& file);

}  // namespace corvane_lib::shell
