#include "commands/tray_labels.hpp"

#include "common/json/decode.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"

namespace corvane_lib::commands {
namespace json = corvane_common::json;
namespace {

constexpr std::string_view kLabelsRecord = "struct TrayLabels";

}  // namespace

std::string cut_to_scalars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t kept = 0; kept < limit && at < text.size(); ++kept) {
        // The texts come through the JSON reader and are valid UTF-8; a
        // stray byte would count as one and stay whole all the same.
        auto scalar = corvane_common::text::decode_utf8(text.substr(at));
        at += scalar ? scalar->second : 1;
    }
    return std::string(text.substr(0, at));
}

TrayLabels cut_to_limits(TrayLabels labels) {
    labels.status = cut_to_scalars(labels.status, kStatusLimit);
    labels.toggle = cut_to_scalars(labels.toggle, kToggleLimit);
    labels.show = cut_to_scalars(labels.show, kShowLimit);
    labels.quit = cut_to_scalars(labels.quit, kQuitLimit);
    labels.tooltip = cut_to_scalars(labels.tooltip, kTooltipLimit);
    return labels;
}

std::expected<TrayLabels, std::string> decode_tray_labels(const nlohmann::json& value) {
    return json::decode_value(value, [](json::Reader& r) -> json::Result<TrayLabels> {
        TrayLabels labels;
        const json::Field fields[] = {
            json::required("status", labels.status),
            json::required("toggle", labels.toggle),
            json::required("toggle_enabled", labels.toggle_enabled),
            json::required("show", labels.show),
            json::required("quit", labels.quit),
            json::required("tooltip", labels.tooltip),
        };
        if (auto done = json::read_struct(r, kLabelsRecord, fields); !done) return std::unexpected(done.error());
        return labels;
    });
}

}  // namespace corvane_lib::commands
