// `kill_switch.json` as the service reads it at start: a refusal names a
// position in the file; a state it accepts, saved again, reads back the
// same.

#include "host/startup_cleanup.hpp"
#include "support/checks.hpp"

namespace host = corvane_service::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    auto saved = host::decode_saved_kill_switch(text);
    if (!saved) {
        fuzz::check_error_text(text, saved.error(), fuzz::Positioned::always);
        return 0;
    }
    auto written = saved->encode();
    if (!written) fuzz::fail("an accepted state cannot be saved", written.error());
    fuzz::require_utf8(*written, "state written as text that is not UTF-8");
    auto again = host::decode_saved_kill_switch(*written);
    if (!again) fuzz::fail("a saved state does not read back", again.error());
    fuzz::require(*again == *saved, "a saved state reads back different", *written);
    return 0;
}
