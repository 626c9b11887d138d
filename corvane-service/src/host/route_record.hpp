#pragma once
// `bypass_routes.txt` as the start-up clean-up reads it: the routes a
// previous run added and may have left behind.

#include "common_names.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::host {

// The address texts of the record in order: every line (cut at line feeds)
// trimmed, kept only when it is a whole dotted-decimal IPv4 address, so a
// route is deleted under the text it was added with and nothing else
// reaches the route command.
[[nodiscard]] std::vector<std::string> recorded_bypass_routes(std::string_view record);

}  // namespace corvane_service::host
