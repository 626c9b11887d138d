// The three server requests of the back end, one exchange each, and the
// strict reading of a configuration answer.

#include "api_manager/triage.hpp"
#include "api_manager/url.hpp"
#include "auth/json_value.hpp"
#include "auth/records.hpp"
#include "common/json/decode.hpp"
#include "common/text.hpp"
#include "vpn/manager.hpp"

#include <fmt/format.h>

namespace corvane_core::vpn {
namespace {

namespace json = corvane_common::json;
using Client = VpnManager::Client;

// Without a bearer no authorization header is added. The view has to last only for this call,
// since the header text is a formatted copy.
[[nodiscard]] http::Request get(std::string url, std::optional<std::string_view> bearer) {
    http::Request r;
    r.method = "GET";
    r.url = std::move(url);
    if (bearer) r.headers.emplace_back("authorization", fmt::format("Bearer {}", *bearer));
    return r;
}

// Sends the request; an answer that arrived is judged by the triage first.
[[nodiscard]] asio::awaitable<std::expected<http::Response, CoreError>> send(Client client, http::Request request) {
    // A transport failure becomes a Network error here and a triage refusal is passed on, so the
    // callers below look at a status only once both steps have gone well.
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(CoreError::Network{std::move(answer.error())});
    if (auto usable = check_domain_usable(*answer); !usable) co_return std::unexpected(std::move(usable.error()));
    co_return std::move(*answer);
}

// If no phrase is known for a status such as 599, the text reads "599 <unknown status code>".
[[nodiscard]] std::string status_with_reason(uint16_t status) {
    return fmt::format("{} {}", status, http::reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace

std::expected<VpnConfigResponse, std::string> decode_vpn_config(std::string_view body) {
    VpnConfigResponse config;
    // The array form is accepted below, so the order of these rows is part of the format, not just
    // a matter of style.
    const json::Field fields[] = {
        json::nullable("conf_file", config.conf_file), json::nullable("ovpn_file", config.ovpn_file),
        json::nullable("vless_url", config.vless_url), json::nullable("ss_url", config.ss_url),
        json::nullable("is_new", config.is_new),
    };
    auto done = json::read_document(body, [&](json::Reader& r) {
        return json::read_struct(r, "struct VpnConfigResponse", fields, json::Forms::object_or_array);
    });
    // The reader's detail stays here; callers see the client's decode text.
    if (!done) return std::unexpected(std::string(auth::kDecodeFailure));
    return config;
}

// A body that did not arrive keeps its own error text; one that arrived but does not decode gets
// the fixed decode text instead.
std::expected<VpnConfigResponse, std::string> read_json_vpn_config(http::Response answer) {
    if (!answer.body) return std::unexpected(std::move(answer.body.error()));
    return decode_vpn_config(*answer.body);
}

// The strings are taken by value because the coroutine may outlive the caller's arguments while it
// is suspended.
VpnManager::Result<std::vector<Server>> VpnManager::fetch_servers(Client client, std::string base_url,
                                                                  std::string access_token, bool expire_on_401) {
    auto request = get(fmt::format("{}{}", base_url, kServersPath), access_token);
    auto answer = co_await send(client, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Tested before the body, so a 401 is reported as an expired token even when its body was
    // lost. With expire_on_401 false, a 401 takes the same path as the other statuses.
    if (expire_on_401 && answer->status == 401) co_return std::unexpected(CoreError::Auth{"Token expired"});
    // Any other status is read as a list: an error answer fails as a parse
    // failure, which never counts as an unreachable back end.
    if (!answer->body) co_return std::unexpected(CoreError::Network{std::move(answer->body.error())});
    // Bytes that are not UTF-8 are replaced before parsing, so one damaged name need not cost the
    // whole list. The converted text lives until the call returns, and the result holds its own
    // strings.
    co_return parse_servers_response(corvane_common::text::from_utf8_lossy(*answer->body));
}

VpnManager::Result<VpnConfigResponse> VpnManager::request_config(Client client, std::string base_url,
                                                                 std::string server_id, std::string api_name,
                                                                 std::string access_token) {
    // The id comes from the front end: it may only ever name one segment.
    const std::string url =
        fmt::format("{}{}/{}/{}", base_url, kConfigPath, url::percent_encode_unreserved(server_id), api_name);
    // An id such as "a/b" has become "a%2Fb" by now, so it adds no path level of its own.
    auto request = get(url, access_token);
    auto answer = co_await send(client, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const uint16_t status = answer->status;
    // The statuses with a meaning of their own are picked out before the 2xx test: 401 asks for a
    // new sign-in as an Auth error, and 403 gives a Vpn error with the bare number.
    if (status == 401) co_return std::unexpected(CoreError::Auth{"Token expired"});
    if (status == 403)
        co_return std::unexpected(CoreError::Vpn{fmt::format("Failed to fetch VPN config (status: {})", status)});
    if (status == 410) {
        // A body that failed to arrive counts as empty text, so a 410 still ends in the error that
        // replacement_from_error_body makes of it and not in a Network error.
        const std::string body = answer->body.value_or(std::string());
        co_return std::unexpected(replacement_from_error_body(body));
    }
    if (status >= 200 && status <= 299) {
        // The answer is moved away here; both ways out of this block return without touching it
        // again.
        auto config = read_json_vpn_config(std::move(*answer));
        if (!config)
            co_return std::unexpected(
                CoreError::Network{fmt::format("Failed to parse VPN config: {}", config.error())});
        co_return std::move(*config);
    }
    // What is left, such as 404 or 500, is a Vpn error whose text carries the reason phrase beside
    // the number. Redirects that reach this point end here as well.
    co_return std::unexpected(
        CoreError::Vpn{fmt::format("Failed to fetch VPN config (status: {})", status_with_reason(status))});
}

// This request carries no token. The checks run from the outside in: status, then body, then JSON,
// so an error page is reported by its status and not as bad JSON. The value is returned as parsed,
// without a check of its shape.
VpnManager::Result<nlohmann::json> VpnManager::fetch_server_replacements(Client client, std::string base_url) {
    auto request = get(fmt::format("{}{}", base_url, kReplacementsPath), std::nullopt);
    auto answer = co_await send(client, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299)
        co_return std::unexpected(CoreError::Network{fmt::format("The server answered HTTP {}", answer->status)});
    if (!answer->body) co_return std::unexpected(CoreError::Network{std::move(answer->body.error())});
    auto value = auth::parse_json_value(*answer->body);
    if (!value) co_return std::unexpected(CoreError::Network{std::string(auth::kDecodeFailure)});
    co_return std::move(*value);
}

}  // namespace corvane_core::vpn
