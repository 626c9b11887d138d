#include "shell/embedded_files.hpp"

#include <zlib.h>

#include <algorithm>

namespace corvane_lib::shell {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

std::expected<std::string, std::string> inflate(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    uLongf length = static_cast<uLongf>(file.size);
    // One spare byte so that data longer than recorded is told apart from
    // data of exactly the recorded size.
    out.push_back('\0');
    length += 1;
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length, file.compressed.data(),
                              static_cast<uLong>(file.compressed.size()));
    if (rc != Z_OK || length != file.size)
        return std::unexpected("embedded file " + std::string(file.path) + " is damaged");
    out.resize(file.size);
    return out;
}

}  // namespace corvane_lib::shell
