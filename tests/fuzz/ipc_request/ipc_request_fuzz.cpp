// The service's decoder of request payloads: a refusal names a position in
// the payload; an accepted request written in the application's form reads
// back as the same request, and writing it again changes nothing.

#include "common/ipc/messages.hpp"
#include "support/checks.hpp"

using corvane_common::ipc::ServiceRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto payload = fuzz::as_text(data, size);
    auto request = ServiceRequest::deserialize(payload);
    if (!request) {
        fuzz::check_error_text(payload, request.error(), fuzz::Positioned::always);
        return 0;
    }
    const std::string written = request->to_json();
    fuzz::require_utf8(written, "request written as text that is not UTF-8");
    auto again = ServiceRequest::deserialize(written);
    if (!again) fuzz::fail("written request does not read back", again.error());
    fuzz::require(*again == *request, "written request reads back different", written);
    fuzz::require(again->to_json() == written, "request written twice differs", written);
    const auto frame = request->encode_frame();
    fuzz::require(frame.size() == written.size() + 4 &&
                      corvane_common::ipc::read_length(frame.data()) == written.size() &&
                      std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, written.size()) == written,
                  "request frame is not its length and its text", written);
    return 0;
}
