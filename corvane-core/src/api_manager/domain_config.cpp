/*
 * Converts the external domain configuration between JSON and its struct, and keeps a copy of it
 * on disk. A gist answer is unwrapped in steps, from "files" to the named file to its "content",
 * and that string is itself a JSON document, which goes through the same decoder as the cache
 * file. Gist errors come back as text, while a cache that cannot be used just counts as none and a
 * failed save is only logged.
 */
#include "api_manager/domain_config.hpp"

#include "api_manager/api_manager.hpp"
#include "common/json/decode.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/atomic_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace corvane_core {
namespace {

constexpr std::string_view kLogTarget = "corvane_core::api_manager";
constexpr std::string_view kGistFileName = "domains.json";
constexpr std::uint32_t kCacheFileMode = 0644;

// The members of one object, the last occurrence of a key winning, as a
// generic JSON value would keep them. Returns the captured value texts.
[[nodiscard]] corvane_common::json::Result<std::vector<corvane_common::json::Member>> object_members(
    std::string_view text) {
    corvane_common::json::Reader r(text);
    std::vector<corvane_common::json::Member> members;
    auto s = r.read_object("a map", [&](std::string_view key) -> corvane_common::json::Status {
        auto value = r.capture_value();
        if (!value) return std::unexpected(value.error());
        // Drops an earlier entry with the same key first: {"a":1,"b":2,"a":3} leaves b with 2 and
        // a with 3.
        std::erase_if(members, [&](const corvane_common::json::Member& m) { return m.key == key; });
        members.push_back({std::string(key), *value});
        return {};
    });
    if (!s) return std::unexpected(s.error());
    return members;
}

// Gives none alike for a text that is not an object, one that cannot be read and a key that is
// absent, so lookups can be chained without telling these cases apart.
[[nodiscard]] std::optional<std::string_view> object_member(std::string_view object_text, std::string_view key) {
    corvane_common::json::Reader probe(object_text);
    auto kind = probe.peek_kind();
    if (!kind || *kind != corvane_common::json::Kind::object) return std::nullopt;
    auto members = object_members(object_text);
    if (!members) return std::nullopt;
    for (const auto& m : *members) {
        if (m.key == key) return m.value;
    }
    return std::nullopt;
}

}  // namespace

std::expected<ExternalDomainConfig, std::string> decode_external_domain_config(std::string_view text) {
    ExternalDomainConfig config;
    // The fields are bound to config's own members, so config has to outlive the read below, which
    // fills it in place.
    const corvane_common::json::Field fields[] = {
        corvane_common::json::nullable("domains", config.domains),
        corvane_common::json::nullable("website_urls", config.website_urls),
    };
    auto done = corvane_common::json::read_document(text, [&](corvane_common::json::Reader& r) {
        return corvane_common::json::read_struct(r, "struct ExternalDomainConfig", fields);
    });
    if (!done) return std::unexpected(done.error().text());
    return config;
}

std::string encode_external_domain_config(const ExternalDomainConfig& config) {
    // Uses the same two keys as the decoder; a key renamed in one place has to be renamed in the
    // other, or saved caches lose that list.
    corvane_common::json::Writer w;
    w.begin_object().member("domains", config.domains).member("website_urls", config.website_urls).end_object();
    return w.take();
}

std::expected<ExternalDomainConfig, std::string> parse_gist_domain_config(std::string_view bytes) {
    {
        // Walks the entire answer before any lookup. Otherwise broken JSON would turn into none in
        // object_member and be reported as a missing domains.json.
        corvane_common::json::Reader whole(bytes);
        auto s = whole.skip_value();
        if (s) s = whole.finish();
        if (!s) return std::unexpected(fmt::format("Gist parse failed: {}", s.error().text()));
    }
    // A gap at any of the three levels carries through as none and ends in the one "not found"
    // message.
    const auto files = object_member(bytes, "files");
    const auto file = files ? object_member(*files, kGistFileName) : std::nullopt;
    const auto content_text = file ? object_member(*file, "content") : std::nullopt;
    std::optional<std::string> content;
    if (content_text) {
        corvane_common::json::Reader r(*content_text);
        if (auto kind = r.peek_kind(); kind && *kind == corvane_common::json::Kind::string) {
            // Reading the string removes one layer of escaping: "{\"domains\":[\"a\"]}" becomes
            // {"domains":["a"]}, which can then be decoded as a document.
            if (auto s = r.read_string(); s) content = std::move(*s);
        }
    }
    if (!content) return std::unexpected(std::string("domains.json not found in gist"));
    auto config = decode_external_domain_config(*content);
    if (!config) return std::unexpected(fmt::format("Gist content parse failed: {}", config.error()));
    // An absent list and an empty one are both refused, so a successful result holds at least one
    // entry. The cache loader makes no such check, and its callers must expect domains to be unset
    // or empty.
    if (!config->domains || config->domains->empty()) return std::unexpected(std::string("No domains in gist config"));
    return config;
}

// No path, a file that does not open, text that is not UTF-8 and a document that does not decode
// all give none, without a log line.
std::optional<ExternalDomainConfig> ApiManager::load_cached_domain_config(
    const std::optional<std::filesystem::path>& cache_path) {
    if (!cache_path) return std::nullopt;
    std::ifstream in(*cache_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string text = buffer.str();
    if (!corvane_common::text::is_valid_utf8(text)) return std::nullopt;
    auto config = decode_external_domain_config(text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

void ApiManager::save_domain_config(const std::optional<std::filesystem::path>& cache_path,
                                    const ExternalDomainConfig& config) {
    if (!cache_path) return;
    // The outcome of creating the folder is not looked at; only the result of the write decides
    // whether a warning is logged, and the caller learns of neither.
    std::error_code ignored;
    std::filesystem::create_directories(cache_path->parent_path(), ignored);
    const std::string bytes = encode_external_domain_config(config);
    if (auto written = platform::atomic_file::write_replacing(*cache_path, bytes, kCacheFileMode); !written) {
        corvane_common::logging::warn(kLogTarget, "Failed to cache domain config: {}", written.error().text());
    }
}

}  // namespace corvane_core
