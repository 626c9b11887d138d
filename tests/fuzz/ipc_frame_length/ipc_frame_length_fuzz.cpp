// The length prefix of a frame, as both ends check it before reading a
// payload: the little-endian value when within the limit, else the
// too-large text; and the framing of a payload announces its own length.

#include "common/ipc/messages.hpp"
#include "support/checks.hpp"

#include <string>

namespace ipc = corvane_common::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const uint32_t announced =
        uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    fuzz::require(ipc::read_length(data) == announced, "length prefix is not read little-endian");
    auto checked = ipc::read_checked_length(data);
    if (announced <= ipc::MAX_MESSAGE_SIZE) {
        fuzz::require(checked.has_value() && *checked == announced, "a length within the limit is refused");
    } else {
        fuzz::require(!checked.has_value(), "a length above the limit is accepted");
        fuzz::require_utf8(checked.error(), "too-large text is not valid UTF-8");
        fuzz::require(checked.error() == "Message too large: " + std::to_string(announced) + " bytes (max " +
                                             std::to_string(ipc::MAX_MESSAGE_SIZE) + ")",
                      "too-large text does not name the length", checked.error());
    }
    const auto payload = fuzz::as_text(data + 4, size - 4);
    const auto framed = ipc::frame(payload);
    fuzz::require(framed.size() == payload.size() + 4 && ipc::read_length(framed.data()) == payload.size() &&
                      std::string_view(reinterpret_cast<const char*>(framed.data()) + 4, payload.size()) == payload,
                  "a framed payload is not its length and its bytes");
    return 0;
}
