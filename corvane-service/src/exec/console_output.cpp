#include "exec/console_output.hpp"

#include "common_names.hpp"

#include "common/text.hpp"
#include "platform/code_page.hpp"

#include <cstdint>

namespace corvane_service::exec {

namespace {

// What the conversion call of the system takes at most in one go.
constexpr uint64_t kLargestConvertible = (uint64_t{1} << 31) - 1;

}  // namespace

std::string decode_console_output(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    if (bytes.size() <= kLargestConvertible) {
        if (auto converted = platform::code_page::oem_to_utf8(bytes)) return *converted;
    }
    return text::from_utf8_lossy(bytes);
}

}  // namespace corvane_service::exec
