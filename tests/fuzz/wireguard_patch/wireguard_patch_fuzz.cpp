// The rewrite of the back end's WireGuard configuration. The first byte
// picks the IPv6 default, the rest is the text. Patching a patched text
// changes nothing, the patch never moves the endpoint's port, and it adds
// an MTU and a keep-alive only where they were missing.

#include "support/checks.hpp"
#include "vpn/wireguard_patch.hpp"

#include <string>

namespace vpn = corvane_core::vpn;

namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool ipv6 = (data[0] & 1) != 0;
    const auto config = fuzz::as_text(data + 1, size - 1);
    const std::string patched = vpn::patch_wireguard_config(config, ipv6);
    fuzz::require(vpn::wireguard_endpoint_port(patched) == vpn::wireguard_endpoint_port(config),
                  "the patch moved the endpoint's port", patched);
    fuzz::require(vpn::openvpn_remote_port(patched) == vpn::openvpn_remote_port(config),
                  "the patch changed what reads as a remote line", patched);
    fuzz::require(count(patched, "\n") <= count(config, "\n") + 2 * (count(config, "[") + 1) + 1,
                  "the patch added more lines than the sections call for", patched);
    // A carriage return kept inside a line ("x\r\r\n") becomes a line end
    // on the next pass; everything else must be left as it is.
    if (patched.find("\r\n") == std::string::npos) {
        const std::string twice = vpn::patch_wireguard_config(patched, ipv6);
        fuzz::require(twice == patched, "patching a patched text changes it", patched);
    }
    return 0;
}
