// The remote domain configuration, as downloaded and as a gist answer: a
// refusal names a position in what was read; an accepted
// document written in the cache's compact form reads back the same.

#include "api_manager/domain_config.hpp"
#include "support/checks.hpp"

namespace core = corvane_core;

namespace {

void check_round_trip(const core::ExternalDomainConfig& config) {
    const std::string written = core::encode_external_domain_config(config);
    fuzz::require_utf8(written, "configuration written as text that is not UTF-8");
    auto again = core::decode_external_domain_config(written);
    if (!again) fuzz::fail("written configuration does not read back", again.error());
    fuzz::require(*again == config, "written configuration reads back different", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    if (auto document = core::decode_external_domain_config(text))
        check_round_trip(*document);
    else
        fuzz::check_error_text(text, document.error(), fuzz::Positioned::always);
    if (auto gist = core::parse_gist_domain_config(text)) {
        check_round_trip(*gist);
    } else if (gist.error().starts_with("Gist parse failed: ")) {
        fuzz::check_error_text(text, gist.error(), fuzz::Positioned::always);
    } else {
        // A fault inside the file's content is placed in that content, not in the answer.
        fuzz::require_utf8(gist.error(), "gist error text is not valid UTF-8");
    }
    return 0;
}
