#include "vpn/cert_cache.hpp"

#include "api_manager/app_config.hpp"
#include "common/json/decode.hpp"
#include "common/json/writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/file_security.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"

#include <unicode/uchar.h>

namespace corvane_core::vpn {
namespace json = corvane_common::json;
namespace logging = corvane_common::logging;
namespace {

constexpr std::string_view kCachedConfigRecord = "struct CachedConfig";

std::string os_error_text(int code) { return platform::safe_fs::error_from_errno(code).text; }

// A server id comes from outside: a line break in it must not start a line of its own.
std::string shown(std::string_view text) {
    return corvane_common::text::escape_controls(text, corvane_common::text::LineFeeds::escaped);
}

// A letter or number: the Alphabetic property, or a number of category Nd, Nl or No.
[[nodiscard]] bool is_letter_or_number(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

[[nodiscard]] std::optional<std::filesystem::path> servers_cache_path(const CacheEnvironment& env) {
    if (!env.data_dir) return std::nullopt;
    return *env.data_dir / kServersCacheFileName;
}

[[nodiscard]] int64_t unix_seconds(std::chrono::system_clock::time_point at) {
    return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

[[nodiscard]] std::string encode_cached_config(const CachedConfig& c) {
    json::Writer w;
    w.begin_object()
        .member("conf_file", c.conf_file)
        .member("ovpn_file", c.ovpn_file)
        .member("vless_url", c.vless_url)
        .member("ss_url", c.ss_url)
        .member("saved_at", c.saved_at)
        .end_object();
    return w.take();
}

[[nodiscard]] std::optional<CachedConfig> decode_cached_config(std::string_view text) {
    CachedConfig c;
    const json::Field fields[] = {
        json::defaulted("conf_file", c.conf_file), json::defaulted("ovpn_file", c.ovpn_file),
        json::defaulted("vless_url", c.vless_url), json::defaulted("ss_url", c.ss_url),
        json::defaulted("saved_at", c.saved_at),
    };
    auto done = json::read_document(text, [&](json::Reader& r) {
        return json::read_struct(r, kCachedConfigRecord, fields, json::Forms::object_only);
    });
    if (!done) return std::nullopt;
    return c;
}

}  // namespace

CacheEnvironment CacheEnvironment::current_user() {
    CacheEnvironment env;
    if (auto roaming = platform::known_folders::roaming_app_data()) env.data_dir = *roaming / kAppDataFolderName;
    env.now = platform::clock::wall_now;
    env.keys = &platform::data_protection::user_key_store();
    return env;
}

std::optional<std::vector<Server>> load_servers_cache(const CacheEnvironment& env) {
    auto path = servers_cache_path(env);
    if (!path) return std::nullopt;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(*path, ec);
    if (ec) return std::nullopt;
    const auto modified = std::chrono::file_clock::to_sys(written);
    const auto now = env.now();
    // A time stamp in the future counts as fresh.
    if (now >= modified && now - modified > kServersCacheMaxAge) {
        logging::info(kCertCacheLogTarget, "Cached server list older than 7 days, not used");
        return std::nullopt;
    }
    auto content = platform::safe_fs::read_file(*path);
    if (!content) return std::nullopt;
    auto servers = decode_server_list(*content);
    if (!servers) return std::nullopt;
    return std::move(*servers);
}

void save_servers_cache(const std::vector<Server>& servers, const CacheEnvironment& env) {
    auto path = servers_cache_path(env);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    json::Writer w;
    w.begin_array();
    for (const auto& server : servers) server.serialize(w);
    w.end_array();
    if (auto done = platform::atomic_file::write_replacing(*path, w.text(), platform::file_security::kPrivateFileMode);
        !done) {
        logging::warn(kCertCacheLogTarget, "Failed to cache server list: {}", os_error_text(done.error().code));
    }
}

std::optional<std::filesystem::path> cert_cache_dir(const CacheEnvironment& env) {
    if (!env.data_dir) return std::nullopt;
    return *env.data_dir / kCertCacheFolderName;
}

std::string cached_config_file_name(std::string_view protocol, std::string_view server_id) {
    std::string name(protocol);
    name += '_';
    while (!server_id.empty()) {
        auto decoded = corvane_common::text::decode_utf8(server_id);
        const size_t length = decoded ? decoded->second : 1;
        if (decoded && (decoded->first == U'-' || is_letter_or_number(decoded->first)))
            name.append(server_id.substr(0, length));
        else
            name += '_';
        server_id.remove_prefix(length);
    }
    name += ".json";
    return name;
}

std::optional<VpnConfigResponse> load_cached_config(std::string_view protocol, std::string_view server_id,
                                                    const CacheEnvironment& env) {
    auto dir = cert_cache_dir(env);
    if (!dir) return std::nullopt;
    const auto path = *dir / cached_config_file_name(protocol, server_id);
    auto content = platform::safe_fs::read_file(path);
    if (!content) return std::nullopt;
    std::optional<std::string> plain;
    if (content->starts_with('{')) {
        plain = std::move(*content);
    } else if (env.keys != nullptr) {
        plain = platform::data_protection::unprotect(*content, *env.keys);
    }
    if (!plain) return std::nullopt;
    auto cached = decode_cached_config(*plain);
    if (!cached) return std::nullopt;

    const int64_t now = unix_seconds(env.now());
    if (cached->saved_at != 0 && now >= 0) {
        const uint64_t now_s = static_cast<uint64_t>(now);
        const uint64_t age = now_s > cached->saved_at ? now_s - cached->saved_at : 0;
        if (age > static_cast<uint64_t>(kConfigCacheMaxAge.count())) {
            logging::info(kCertCacheLogTarget, "Cached VPN config expired: {}/{}", protocol, shown(server_id));
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return std::nullopt;
        }
    }
    logging::info(kCertCacheLogTarget, "Loaded cached VPN config: {}/{}", protocol, shown(server_id));
    return VpnConfigResponse{std::move(cached->conf_file), std::move(cached->ovpn_file), std::move(cached->vless_url),
                             std::move(cached->ss_url), false};
}

void save_cached_config(std::string_view protocol, std::string_view server_id, const VpnConfigResponse& config,
                        const CacheEnvironment& env) {
    auto dir = cert_cache_dir(env);
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
        logging::warn(kCertCacheLogTarget, "Failed to create cert cache dir: {}", os_error_text(ec.value()));
        return;
    }
    const int64_t now = unix_seconds(env.now());
    const CachedConfig cached{config.conf_file, config.ovpn_file, config.vless_url, config.ss_url,
                              now < 0 ? 0 : static_cast<uint64_t>(now)};
    // The texts hold the tunnel's credentials: never on disk in the clear.
    if (env.keys == nullptr) {
        logging::warn(kCertCacheLogTarget, "Failed to serialize cert cache: {}", "no data protection key store");
        return;
    }
    auto blob = platform::data_protection::protect(encode_cached_config(cached), *env.keys);
    if (!blob) {
        logging::warn(kCertCacheLogTarget, "Failed to serialize cert cache: {}", blob.error());
        return;
    }
    const auto path = *dir / cached_config_file_name(protocol, server_id);
    if (auto done = platform::atomic_file::write_replacing(path, *blob, platform::file_security::kPrivateFileMode);
        !done) {
        logging::warn(kCertCacheLogTarget, "Failed to write cert cache: {}", os_error_text(done.error().code));
        return;
    }
    logging::info(kCertCacheLogTarget, "Cached VPN config: {}/{}", protocol, shown(server_id));
}

void clear_cert_cache(const CacheEnvironment& env) {
    if (env.data_dir && platform::safe_fs::stat_entry(*env.data_dir / kCertCacheFolderName)) {
        // Links inside are removed, never followed.
        auto dir = platform::safe_fs::Dir::open(*env.data_dir);
        auto removed = dir ? dir->remove_tree(kCertCacheFolderName)
                           : std::expected<void, platform::safe_fs::Error>(std::unexpected(dir.error()));
        if (removed)
            logging::info(kCertCacheLogTarget, "Cleared cert cache");
        else
            logging::warn(kCertCacheLogTarget, "Failed to clear cert cache: {}", removed.error().text);
    }
    if (auto path = servers_cache_path(env)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

}  // namespace corvane_core::vpn
