/*
 * Turns the configuration document, the embedded front end and the icon into one checked
 * AppContext. Each setting is read through a typed lookup that yields either the value or a
 * message naming the section and key, and the first failure returned ends the build. Nothing falls
 * back to the defaults in WindowSettings, so a document that omits a window setting is refused.
 */
#include "shell/app_context.hpp"

#include "corvane_core/app_config_document.hpp"
#include "shell/app_icons.hpp"

#include <nlohmann/json.hpp>

namespace corvane_lib::shell {
namespace {

using nlohmann::json;

// Reads a required member as T: bool, int, or, for any other T, a string. No conversion takes
// place, so a width written as "800" in quotes is reported as the wrong type.
template <class T>
std::expected<T, std::string> member(const json& object, std::string_view where, const char* key) {
    if (!object.is_object() || !object.contains(key))
        return std::unexpected(std::string(where) + " has no \"" + key + "\"");
    // operator[] on a const json needs the key to exist, which the check above ensures.
    const json& value = object[key];
    if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean()) return value.get<bool>();
    } else if constexpr (std::is_same_v<T, int>) {
        // Compared as 64-bit before narrowing to int, so an oversized number cannot wrap into
        // range: 1 to 99999 pass, while 0 and 100000 are refused.
        if (value.is_number_integer() && value.get<int64_t>() > 0 && value.get<int64_t>() < 100000)
            return value.get<int>();
    } else {
        if (value.is_string()) return value.get<std::string>();
    }
    return std::unexpected(std::string(where) + ": \"" + key + "\" has the wrong type");
}

// The member `key` when it is an object, else an empty object.
json child(const json& object, const char* key) {
    // A missing section reads as empty, so the error comes from the later member lookup, which
    // names the missing key.
    if (object.is_object() && object.contains(key) && object[key].is_object()) return object[key];
    return json::object();
}

}  // namespace

std::expected<AppContext, std::string> build_app_context() {
    return build_app_context(corvane_core::resources::kAppConfigDocument, frontend_files(), window_icon_png());
}

std::expected<AppContext, std::string> build_app_context(std::string_view document,
                                                         std::span<const EmbeddedFile> assets,
                                                         std::span<const unsigned char> icon) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next check.
    const json doc = json::parse(document, nullptr, false);
    if (!doc.is_object()) return std::unexpected("the configuration document is not a JSON object");
    AppContext context;
    auto identifier = member<std::string>(doc, "the configuration", "identifier");
    if (!identifier) return std::unexpected(identifier.error());
    context.identifier = *identifier;

    const json app = child(doc, "app");
    // Without a windows member the empty array has size 0 and gets the same error as two windows
    // would.
    const json windows = app.contains("windows") ? app["windows"] : json::array();
    if (!windows.is_array() || windows.size() != 1) return std::unexpected("the configuration needs one window");
    const json& w = windows[0];
    auto title = member<std::string>(w, "window", "title");
    auto width = member<int>(w, "window", "width");
    auto height = member<int>(w, "window", "height");
    auto resizable = member<bool>(w, "window", "resizable");
    auto decorations = member<bool>(w, "window", "decorations");
    auto transparent = member<bool>(w, "window", "transparent");
    auto center = member<bool>(w, "window", "center");
    auto visible = member<bool>(w, "window", "visible");
    auto shadow = member<bool>(w, "window", "shadow");
    if (!title) return std::unexpected(title.error());
    if (!width) return std::unexpected(width.error());
    if (!height) return std::unexpected(height.error());
    if (!resizable) return std::unexpected(resizable.error());
    if (!decorations) return std::unexpected(decorations.error());
    if (!transparent) return std::unexpected(transparent.error());
    if (!center) return std::unexpected(center.error());
    if (!visible) return std::unexpected(visible.error());
    if (!shadow) return std::unexpected(shadow.error());
    // Filled by position, so the order must follow the declaration of WindowSettings; two swapped
    // bools would still compile.
    context.window = {*title, *width, *height, *resizable, *decorations, *transparent, *center, *visible, *shadow};

    const json tray = child(app, "trayIcon");
    auto tray_id = member<std::string>(tray, "trayIcon", "id");
    auto tooltip = member<std::string>(tray, "trayIcon", "tooltip");
    if (!tray_id) return std::unexpected(tray_id.error());
    if (!tooltip) return std::unexpected(tooltip.error());
    context.tray_id = *tray_id;
    context.tray_tooltip = *tooltip;

    auto csp = member<std::string>(child(app, "security"), "security", "csp");
    if (!csp) return std::unexpected(csp.error());
    context.csp = *csp;

    if (find_file(assets, "/index.html") == nullptr) return std::unexpected("the embedded front end has no index.html");
    // Only the span is stored: the files must outlive the context. The icon bytes below are
    // copied.
    context.assets = assets;
    if (icon.empty()) return std::unexpected("the window icon is not embedded");
    context.window_icon.assign(reinterpret_cast<const char*>(icon.data()), icon.size());
    return context;
}

}  // namespace corvane_lib::shell
