// The back end's answer to a configuration request: a body is refused with
// the client's one decode text; an accepted configuration, written as an
// object and as the array of five, reads back the same both ways. The body
// of a gone server names its replacement only by a text that can stand as
// one path segment.

#include "auth/records.hpp"
#include "common/json/writer.hpp"
#include "support/checks.hpp"
#include "vpn/manager.hpp"

#include <algorithm>

namespace vpn = corvane_core::vpn;
namespace json = corvane_common::json;

namespace {

std::string written(const vpn::VpnConfigResponse& c, bool as_array) {
    json::Writer w;
    if (as_array) {
        w.begin_array().value(c.conf_file).value(c.ovpn_file).value(c.vless_url).value(c.ss_url).value(c.is_new);
        w.end_array();
    } else {
        w.begin_object()
            .member("is_new", c.is_new)
            .member("ss_url", c.ss_url)
            .member("vless_url", c.vless_url)
            .member("ovpn_file", c.ovpn_file)
            .member("conf_file", c.conf_file)
            .end_object();
    }
    return w.take();
}

bool id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto body = fuzz::as_text(data, size);
    if (auto config = vpn::decode_vpn_config(body)) {
        for (bool as_array : {false, true}) {
            const std::string text = written(*config, as_array);
            auto again = vpn::decode_vpn_config(text);
            if (!again) fuzz::fail("a written configuration does not read back", text);
            fuzz::require(*again == *config, "a written configuration reads back different", text);
        }
    } else {
        fuzz::require(config.error() == corvane_core::auth::kDecodeFailure, "refusal is not the decode failure",
                      config.error());
    }

    const auto gone = vpn::replacement_from_error_body(body);
    const auto* server_gone = gone.get_if<corvane_core::CoreError::ServerGone>();
    fuzz::require(server_gone != nullptr, "a gone server's body gives another error", gone.fmt());
    if (server_gone->replacement) {
        const auto& id = *server_gone->replacement;
        fuzz::require(!id.empty() && std::ranges::all_of(id, id_character), "a replacement that is no plain id", id);
    }
    fuzz::require_utf8(gone.fmt(), "a gone server's text is not valid UTF-8");
    return 0;
}
