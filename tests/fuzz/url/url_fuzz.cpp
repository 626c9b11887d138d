// The URL parser behind the allow-lists and the HTTP client: a refusal is
// a UTF-8 text; an accepted URL's serialisation is ASCII, parses back to
// the same URL and serialises to itself (the host judged is the host
// reached).

#include "api_manager/url.hpp"
#include "support/checks.hpp"

namespace url = corvane_core::url;

namespace {

bool same(const url::Url& a, const url::Url& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
           a.host_kind == b.host_kind && a.port == b.port && a.path == b.path && a.query == b.query &&
           a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    auto parsed = url::parse(input);
    if (!parsed) {
        fuzz::check_error_text(input, parsed.error(), fuzz::Positioned::when_named);
        return 0;
    }
    const std::string serialized = parsed->serialize();
    for (char c : serialized)
        fuzz::require(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
                      "serialisation holds a byte that is not printable ASCII", serialized);
    fuzz::require(!parsed->host.empty(), "accepted URL has no host", serialized);
    fuzz::require(parsed->path.starts_with('/'), "path does not begin with /", serialized);
    // Port 0 is a port a URL may name; without one the scheme's default stands.
    fuzz::require(parsed->port || parsed->effective_port() != 0, "accepted URL has no port to connect to", serialized);
    auto again = url::parse(serialized);
    if (!again) fuzz::fail("serialisation does not parse", serialized + " : " + again.error());
    fuzz::require(same(*parsed, *again), "serialisation parses to another URL", serialized);
    fuzz::require(again->serialize() == serialized, "serialisation is not stable", serialized);
    return 0;
}
