#include "exec/console_output.hpp"

#include "common_names.hpp"

#include "common/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace corvane_service::exec {

namespace {

// The console code page the system tools write in when not UTF-8 (the
// Western European OEM page).
constexpr const char* kOemCodePage = "CP850";
constexpr uint64_t kLargestConvertible = (uint64_t{1} << 31) - 1;

std::optional<std::string> from_oem(std::string_view bytes) {
    iconv_t cd = ::iconv_open("UTF-8", kOemCodePage);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(bytes.size() * 3 + 4, '\0');  // at most three UTF-8 bytes per byte
    char* in_ptr = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace

std::string decode_console_output(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    if (bytes.size() <= kLargestConvertible) {
        if (auto converted = from_oem(bytes)) return *converted;
    }
    return text::from_utf8_lossy(bytes);
}

}  // namespace corvane_service::exec
