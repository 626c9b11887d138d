// The checks of the Xray and sing-box documents, which the engines read as
// root. A refusal is a UTF-8 text, and one of the strict reading names a
// position inside the document. An accepted document, written again from
// the tree the check read, reads back as the same tree and is accepted
// again; read the ordinary way with keys folded to lower case, it holds no
// denied key and no top-level key outside the list, and none of what reaches
// files, sockets or ports beyond the engine's job: an Xray external rule file
// other than a bare name in `routing` or `dns`, the domain-socket transport,
// an inbound port that is not one number or is one only root may bind, a
// socket mark, transparent socket or custom option in any `sockopt`; a
// sing-box database rule key in the rules of `route` or `dns`, an inbound
// `listen_port` only root may bind, a socket mark anywhere.

#include "common/text.hpp"
#include "engines/config_check.hpp"
#include "engines/singbox_config.hpp"
#include "engines/xray_config_validate.hpp"
#include "support/checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace engines = corvane_service::engines;
using namespace std::string_view_literals;

namespace {

using corvane_common::text::ascii_lower;

struct Rules {
    std::string_view label;
    std::expected<void, std::string> (*validate)(std::string_view);
    std::span<const std::string_view> top_level;
    std::span<const std::string_view> denied;
    void (*engine_rules)(const nlohmann::json& ordinary, const std::string& written);
};

constexpr std::array kXrayTop = {"log"sv, "inbounds"sv, "outbounds"sv, "routing"sv, "dns"sv, "policy"sv};
constexpr std::array kXrayDenied = {"masterkeylog"sv, "certificatefile"sv, "keyfile"sv, "dssettings"sv};
constexpr std::array kXraySocketOptions = {"mark"sv, "tproxy"sv, "customsockopt"sv};
constexpr std::array kSingBoxTop = {"log"sv, "dns"sv, "inbounds"sv, "outbounds"sv, "route"sv};
constexpr std::array kSingBoxDenied = {"certificate_path"sv, "key_path"sv,    "client_certificate_path"sv,
                                       "client_key_path"sv,  "config_path"sv, "certificate_directory_path"sv,
                                       "data_directory"sv,   "path"sv,        "routing_mark"sv,
                                       "default_mark"sv};
constexpr std::array kDatabaseRuleKeys = {"geoip"sv, "geosite"sv, "source_geoip"sv};
// Below it only root may bind; 0 has the system pick a free port.
constexpr std::uint64_t kFirstUnprivilegedPort = 1024;
constexpr std::uint64_t kHighestPort = 65535;

bool holds_denied(const nlohmann::json& value, std::span<const std::string_view> denied);

// The member whose key folds to `key`; null when there is none.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& [name, value] : object.items())
        if (ascii_lower(name) == key) return &value;
    return nullptr;
}

// "ext:FILE:TAG" or "ext-KIND:FILE:TAG" whose FILE is more than a bare name.
bool names_outside_file(std::string_view text) {
    if (text.size() < 4 || ascii_lower(std::string(text.substr(0, 3))) != "ext" || (text[3] != ':' && text[3] != '-'))
        return false;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto file = text.substr(colon + 1, text.find(':', colon + 1) - colon - 1);
    return file.find('/') != std::string_view::npos || file.find('\\') != std::string_view::npos ||
           file.find("..") != std::string_view::npos;
}

bool holds_outside_file(const nlohmann::json& value) {
    if (value.is_string()) return names_outside_file(value.get_ref<const std::string&>());
    if (value.is_array())
        return std::ranges::any_of(value, [](const auto& element) { return holds_outside_file(element); });
    if (!value.is_object()) return false;
    for (const auto& [key, element] : value.items())
        if (names_outside_file(key) || holds_outside_file(element)) return true;
    return false;
}

bool user_port(const nlohmann::json& port) {
    if (!port.is_number_unsigned()) return false;
    const auto number = port.get<std::uint64_t>();
    return number == 0 || (number >= kFirstUnprivilegedPort && number <= kHighestPort);
}

// A refused option in a `sockopt` at any depth.
bool holds_refused_socket_option(const nlohmann::json& value) {
    if (value.is_array())
        return std::ranges::any_of(value, [](const auto& element) { return holds_refused_socket_option(element); });
    if (!value.is_object()) return false;
    for (const auto& [key, element] : value.items()) {
        if (ascii_lower(key) == "sockopt" && holds_denied(element, kXraySocketOptions)) return true;
        if (holds_refused_socket_option(element)) return true;
    }
    return false;
}

void xray_rules(const nlohmann::json& ordinary, const std::string& written) {
    fuzz::require(!holds_refused_socket_option(ordinary), "a socket mark or transparent socket is accepted", written);
    for (auto name : {"routing"sv, "dns"sv}) {
        if (const auto* part = member(ordinary, name))
            fuzz::require(!holds_outside_file(*part), "an external file outside the asset folder is accepted", written);
    }
    for (auto list : {"inbounds"sv, "outbounds"sv}) {
        const auto* bounds = member(ordinary, list);
        if (!bounds || !bounds->is_array()) continue;
        for (const auto& bound : *bounds) {
            if (const auto* stream = member(bound, "streamsettings")) {
                if (const auto* network = member(*stream, "network"); network && network->is_string()) {
                    const auto name = ascii_lower(network->get<std::string>());
                    fuzz::require(name != "domainsocket" && name != "ds", "the domain-socket transport is accepted",
                                  written);
                }
            }
            if (list != "inbounds"sv) continue;
            if (const auto* port = member(bound, "port"))
                fuzz::require(user_port(*port), "an inbound port that is not one number a user may bind is accepted",
                              written);
        }
    }
}

void singbox_rules(const nlohmann::json& ordinary, const std::string& written) {
    for (auto name : {"route"sv, "dns"sv}) {
        const auto* part = member(ordinary, name);
        const auto* rules = part ? member(*part, "rules") : nullptr;
        if (rules) fuzz::require(!holds_denied(*rules, kDatabaseRuleKeys), "a database rule key is accepted", written);
    }
    const auto* inbounds = member(ordinary, "inbounds");
    if (!inbounds || !inbounds->is_array()) return;
    for (const auto& inbound : *inbounds) {
        if (const auto* port = member(inbound, "listen_port"))
            fuzz::require(user_port(*port), "an inbound listen_port a user could not bind is accepted", written);
    }
}

bool holds_denied(const nlohmann::json& value, std::span<const std::string_view> denied) {
    if (value.is_array())
        return std::ranges::any_of(value, [&](const auto& element) { return holds_denied(element, denied); });
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items())
        if (std::ranges::find(denied, ascii_lower(key)) != denied.end() || holds_denied(member, denied)) return true;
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
        fuzz::require(std::ranges::find(rules.top_level, ascii_lower(key)) != rules.top_level.end(),
                      "a top-level key outside the list is accepted", key);
    fuzz::require(!holds_denied(ordinary, rules.denied), "a denied key is accepted", written);
    rules.engine_rules(ordinary, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    check(text, {"xray", engines::xray_config::validate, kXrayTop, kXrayDenied, xray_rules});
    check(text, {"sing-box", engines::singbox_config::validate, kSingBoxTop, kSingBoxDenied, singbox_rules});
    return 0;
}
