#include "diagnostics/tail_file.hpp"

#include "common/text.hpp"
#include "platform/read_only_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace corvane_lib::diagnostics {
namespace {

// Where the last `lines` lines of the file begin: just after the
// `lines`-th line feed before the end, a final line feed not counted
// (it ends the last line, it does not start another).
[[nodiscard]] std::expected<std::uint64_t, platform::read_only_file::Error> tail_start(
    const platform::read_only_file::File& file, std::uint64_t size, std::size_t lines, std::size_t block_bytes) {
    if (lines == 0) return size;
    std::uint64_t end = size;
    std::size_t found = 0;
    while (end > 0) {
        const std::uint64_t begin = end > block_bytes ? end - block_bytes : 0;
        auto block = file.read_at(begin, static_cast<std::size_t>(end - begin));
        if (!block) return std::unexpected(block.error());
        for (std::size_t i = block->size(); i > 0; --i) {
            if ((*block)[i - 1] != '\n' || begin + i == size) continue;
            if (++found == lines) return begin + i;
        }
        end = begin;
    }
    return 0;
}

}  // namespace

std::string error_kind_description(int code) {
    switch (code) {
        case EACCES:
        case EPERM: return "permission denied";
        case ENOENT: return "entity not found";
        case EISDIR: return "is a directory";
        case ENOTDIR: return "not a directory";
        case EINVAL: return "invalid input parameter";
        case EIO: return "input/output error";
        case ELOOP: return "too many levels of symbolic links";
        case ENOMEM: return "out of memory";
        default: break;
    }
    return corvane_common::text::ascii_lower(std::generic_category().message(code));
}

std::string tail_file(const std::filesystem::path& path, std::size_t lines, std::size_t block_bytes) {
    auto failure = [](const platform::read_only_file::Error& error) {
        if (error.code == ENOENT) return std::string(kNoFile);
        return fmt::format("(not readable: {})", error_kind_description(error.code));
    };
    auto file = platform::read_only_file::File::open(path);
    if (!file) return failure(file.error());
    auto size = file->size();
    if (!size) return failure(size.error());
    auto start = tail_start(*file, *size, lines, std::max<std::size_t>(block_bytes, 1));
    if (!start) return failure(start.error());
    auto bytes = file->read_at(*start, static_cast<std::size_t>(*size - *start));
    if (!bytes) return failure(bytes.error());

    const std::string text = corvane_common::text::from_utf8_lossy(*bytes);
    const auto all = corvane_common::text::lines(text);
    const std::size_t first = all.size() > lines ? all.size() - lines : 0;
    std::string out;
    for (std::size_t i = first; i < all.size(); ++i) {
        if (i > first) out += '\n';
        out += all[i];
    }
    return out;
}

}  // namespace corvane_lib::diagnostics
