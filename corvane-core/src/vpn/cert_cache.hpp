#pragma once
// The two per-user caches that keep the application working while no API
// domain answers: the last server catalogue and, per protocol and server,
// the last configuration fetched. Nothing here reports an error: a cache
// that cannot be read is empty, one that cannot be written is logged.

#include "platform/data_protection.hpp"
#include "vpn/server.hpp"
#include "vpn/vpn_config_response.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::vpn {

inline constexpr std::string_view kCertCacheLogTarget = "corvane_core::vpn::cert_cache";
inline constexpr std::string_view kServersCacheFileName = "servers_cache.json";
inline constexpr std::string_view kCertCacheFolderName = "cert_cache";
inline constexpr std::chrono::seconds kServersCacheMaxAge{604'800};  // 7 days
inline constexpr std::chrono::seconds kConfigCacheMaxAge{172'800};   // 48 hours

// Where the caches live, the clock they judge age by and the user's data
// protection key. The shipped program uses current_user(); tests bring
// their own folder, clock and key store.
struct CacheEnvironment {
    // The folder com.corvane.app in the roaming application-data folder;
    // none when that known folder cannot be obtained (then nothing is done).
    std::optional<std::filesystem::path> data_dir;
    std::function<std::chrono::system_clock::time_point()> now;
    platform::data_protection::KeyStore* keys = nullptr;

    [[nodiscard]] static CacheEnvironment current_user();
};

// The cached form of a VpnConfigResponse.
struct CachedConfig {
    std::optional<std::string> conf_file;
    std::optional<std::string> ovpn_file;
    std::optional<std::string> vless_url;
    std::optional<std::string> ss_url;
    uint64_t saved_at = 0;  // whole seconds since 1970-01-01 UTC

    bool operator==(const CachedConfig&) const = default;
};

[[nodiscard]] std::optional<std::vector<Server>> load_servers_cache(
    const CacheEnvironment& env = CacheEnvironment::current_user());
void save_servers_cache(const std::vector<Server>& servers,
                        const CacheEnvironment& env = CacheEnvironment::current_user());

// Creates nothing.
[[nodiscard]] std::optional<std::filesystem::path> cert_cache_dir(
    const CacheEnvironment& env = CacheEnvironment::current_user());

// "{protocol}_{server id}.json", every character of the id that is neither
// a Unicode letter or number nor "-" replaced by "_". The only way a server
// id reaches a file name.
[[nodiscard]] std::string cached_config_file_name(std::string_view protocol, std::string_view server_id);

// `protocol` is the short name of the configuration request path ("wg").
[[nodiscard]] std::optional<VpnConfigResponse> load_cached_config(
    std::string_view protocol, std::string_view server_id,
    const CacheEnvironment& env = CacheEnvironment::current_user());
void save_cached_config(std::string_view protocol, std::string_view server_id, const VpnConfigResponse& config,
                        const CacheEnvironment& env = CacheEnvironment::current_user());

// Both caches, at sign-out.
void clear_cert_cache(const CacheEnvironment& env = CacheEnvironment::current_user());

}  // namespace corvane_core::vpn
