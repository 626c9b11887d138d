// The checks of the Xray and sing-box documents, which the engines read as
// root. A refusal is a UTF-8 text, and one of the strict reading names a
// position inside the document. An accepted document, written again from
// the tree the check read, reads back as the same tree and is accepted
// again; read the ordinary way with keys folded to lower case, it holds no
// denied key and no top-level key outside the list.

#include "engines/config_check.hpp"
#include "engines/singbox_config.hpp"
#include "engines/xray_config_validate.hpp"
#include "support/checks.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <string>

namespace engines = corvane_service::engines;
using namespace std::string_view_literals;

namespace {

struct Rules {
    std::string_view label;
    std::expected<void, std::string> (*validate)(std::string_view);
    std::span<const std::string_view> top_level;
    std::span<const std::string_view> denied;
};

constexpr std::array kXrayTop = {"log"sv, "inbounds"sv, "outbounds"sv, "routing"sv, "dns"sv, "policy"sv};
constexpr std::array kXrayDenied = {"masterkeylog"sv, "certificatefile"sv, "keyfile"sv};
constexpr std::array kSingBoxTop = {"log"sv, "dns"sv, "inbounds"sv, "outbounds"sv, "route"sv};
constexpr std::array kSingBoxDenied = {"certificate_path"sv, "key_path"sv,    "client_certificate_path"sv,
                                       "client_key_path"sv,  "config_path"sv, "certificate_directory_path"sv,
                                       "data_directory"sv};

std::string folded(std::string key) {
    for (auto& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool holds_denied(const nlohmann::json& value, std::span<const std::string_view> denied) {
    if (value.is_array())
        return std::ranges::any_of(value, [&](const auto& element) { return holds_denied(element, denied); });
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items())
        if (std::ranges::find(denied, folded(key)) != denied.end() || holds_denied(member, denied)) return true;
    return false;
}

void check(std::string_view text, const Rules& rules) {
    auto checked = rules.validate(text);
    if (!checked) {
        const std::string& error = checked.error();
        const auto invalid = "Invalid " + std::string(rules.label) + " JSON: ";
        fuzz::check_error_text(text, error,
                               error.starts_with(invalid) ? fuzz::Positioned::always : fuzz::Positioned::when_named);
        return;
    }
    auto tree = engines::config_check::parse_config(text, rules.label);
    if (!tree) fuzz::fail("an accepted document does not read", tree.error());

    const std::string written = tree->dump();
    auto again = engines::config_check::parse_config(written, rules.label);
    if (!again) fuzz::fail("a written tree does not read back", again.error());
    fuzz::require(*again == *tree, "a written tree reads back different", written);
    if (auto rechecked = rules.validate(written); !rechecked)
        fuzz::fail("a written tree is refused", rechecked.error() + " : " + written);

    const auto ordinary = nlohmann::json::parse(text, nullptr, false);
    if (ordinary.is_discarded()) return;  // the engines would not start on it
    fuzz::require(ordinary.is_object(), "an accepted document is no object to the ordinary reader");
    for (const auto& [key, member] : ordinary.items())
        fuzz::require(std::ranges::find(rules.top_level, folded(key)) != rules.top_level.end(),
                      "a top-level key outside the list is accepted", key);
    fuzz::require(!holds_denied(ordinary, rules.denied), "a denied key is accepted", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    check(text, {"xray", engines::xray_config::validate, kXrayTop, kXrayDenied});
    check(text, {"sing-box", engines::singbox_config::validate, kSingBoxTop, kSingBoxDenied});
    return 0;
}
