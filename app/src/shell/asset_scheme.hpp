#pragma once
// The app's own scheme in a web context: corvane://app serves the embedded
// front end with the configuration's content security policy; the scheme is
// secure (a secure context for the page) and CORS-enabled (module scripts).

#include "shell/embedded_files.hpp"

#include <span>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvane_lib::shell {

void register_app_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> assets, std::string csp);

}  // namespace corvane_lib::shell
