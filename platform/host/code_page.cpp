/*
 * Converts bytes of one fixed code page to UTF-8 through iconv, all or nothing: a byte that cannot
 * be converted gives nullopt, not partial text.
 */
#include "platform/code_page.hpp"

#include <iconv.h>

namespace platform::code_page {
namespace {

constexpr const char* kOemCodePage = "CP850";
// At most three UTF-8 bytes for each byte of a single-byte page.
constexpr std::size_t kMaxUtf8PerByte = 3;

}  // namespace

std::optional<std::string> oem_to_utf8(std::string_view bytes) {
    iconv_t cd = ::iconv_open("UTF-8", kOemCodePage);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Ten bytes get 34 bytes of room, so one iconv call is enough.
    std::string out(bytes.size() * kMaxUtf8PerByte + 4, '\0');
    char* in_ptr = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    const size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    // Cuts off the unused tail.
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace platform::code_page
