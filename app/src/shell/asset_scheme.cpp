/*
 * Connects the app's URI scheme in WebKit to the embedded front end. Registration stores the files
 * and the policy in a heap object that WebKit passes back to the callback on each request. The
 * callback splits the request into host and path, lets serve_asset decide the answer, and wraps
 * that in a WebKit response.
 */
#include "shell/asset_scheme.hpp"

#include "shell/asset_server.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

namespace corvane_lib::shell {
namespace {

struct Served {
    std::span<const EmbeddedFile> assets;
    std::string csp;
};

std::string_view host_of(std::string_view uri) {
    const auto start = uri.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view rest = uri.substr(start + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* served = static_cast<const Served*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = serve_asset(served->assets, host_of(uri ? uri : ""), path ? path : "");

    // g_bytes_new copies the body, so the stream does not depend on the local answer.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, so this one can be dropped.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Added whatever the status, so error answers carry the policy too.
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    if (!answer.content_type.empty()) soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    // The response takes the headers.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> assets, std::string csp) {
    const std::string scheme(kAppScheme);
    // Owned by the registration: WebKit calls the deleter below when it lets go of the callback's
    // data.
    auto* served = new Served{assets, std::move(csp)};
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, served,
                                           [](gpointer data) { delete static_cast<Served*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace corvane_lib::shell
