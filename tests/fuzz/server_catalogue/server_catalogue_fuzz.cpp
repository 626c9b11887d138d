// The server catalogue, as the back end answers it and as its cache keeps
// it: a refusal names a position; an accepted list written entry by entry
// reads back the same, and a catalogue answer gives what its list gives.

#include "support/checks.hpp"
#include "vpn/server.hpp"

#include <cmath>

namespace vpn = corvane_core::vpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    auto answer = vpn::parse_servers_response(text);
    if (!answer) fuzz::require_utf8(answer.error().fmt(), "catalogue error text is not valid UTF-8");

    auto servers = vpn::decode_server_list(text);
    if (!servers) {
        fuzz::check_error_text(text, servers.error(), fuzz::Positioned::always);
        return 0;
    }
    if (!answer) fuzz::fail("a bare list is accepted, the same list as an answer is not", answer.error().fmt());
    fuzz::require(*answer == *servers, "a bare list as an answer reads differently");

    corvane_common::json::Writer w;
    w.begin_array();
    for (const auto& server : *servers) {
        if (server.load) fuzz::require(std::isfinite(*server.load), "a load read from JSON is not finite");
        server.serialize(w);
        auto one = vpn::Server::deserialize(nlohmann::json::parse(server.to_json()));
        if (!one) fuzz::fail("a written entry does not read back as a parsed value", one.error());
        fuzz::require(*one == server, "a written entry reads back different as a parsed value", server.to_json());
    }
    w.end_array();
    const std::string written = w.take();
    fuzz::require_utf8(written, "list written as text that is not UTF-8");
    auto again = vpn::decode_server_list(written);
    if (!again) fuzz::fail("written list does not read back", again.error());
    fuzz::require(*again == *servers, "written list reads back different", written);
    return 0;
}
