// The application's reader of answer payloads: a refusal names a position
// in the payload; an accepted answer framed again by the service's encoder
// reads back as the same answer.

#include "common/ipc/messages.hpp"
#include "support/checks.hpp"

namespace ipc = corvane_common::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto payload = fuzz::as_text(data, size);
    auto answer = ipc::parse_response(payload);
    if (!answer) {
        fuzz::check_error_text(payload, answer.error(), fuzz::Positioned::always);
        return 0;
    }
    const auto frame = answer->encode_frame();
    fuzz::require(frame.size() >= 4 && ipc::read_length(frame.data()) == frame.size() - 4,
                  "answer frame length is not its payload's");
    const std::string_view written(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
    fuzz::require_utf8(written, "answer written as text that is not UTF-8");
    auto again = ipc::parse_response(written);
    if (!again) fuzz::fail("written answer does not read back", again.error());
    fuzz::require(*again == *answer, "written answer reads back different", written);
    return 0;
}
