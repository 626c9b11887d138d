/*
 * Takes the "version" text out of a JSON document and holds the embedded document's result for the
 * life of the process.
 */
#include "api_manager/app_config.hpp"

#include "corvane_core/app_config_document.hpp"

#include <nlohmann/json.hpp>

namespace corvane_core {

std::string version_from_config_document(std::string_view document) {
    // With exceptions off, malformed text gives a discarded value that is not an object, so it too
    // ends in "0.0.0".
    const auto value = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
        if (auto it = value.find("version"); it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return "0.0.0";
}

std::string app_version() {
    static const std::string version = version_from_config_document(resources::kAppConfigDocument);
    return version;
}

}  // namespace corvane_core
