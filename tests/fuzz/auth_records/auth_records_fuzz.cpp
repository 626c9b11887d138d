// The account API's records: a body is refused with the client's one decode
// text; an accepted record, written for the front end, reads back the same.

#include "auth/records.hpp"
#include "support/checks.hpp"

namespace auth = corvane_core::auth;

namespace {

template <class Decode>
void check(std::string_view body, Decode decode) {
    auto record = decode(body);
    if (!record) {
        fuzz::require(record.error() == auth::kDecodeFailure, "refusal is not the decode failure", record.error());
        return;
    }
    const std::string written = auth::to_json(*record);
    fuzz::require_utf8(written, "record written as text that is not UTF-8");
    auto again = decode(written);
    if (!again) fuzz::fail("written record does not read back", written);
    fuzz::require(*again == *record, "written record reads back different", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto body = fuzz::as_text(data, size);
    check(body, auth::decode_auth_response);
    check(body, auth::decode_account_info);
    check(body, auth::decode_enable_2fa_response);
    check(body, auth::decode_verify_2fa_response);
    check(body, auth::decode_api_message);
    return 0;
}
