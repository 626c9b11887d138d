// The two caches read back from the user's folder: a configuration file
// (plain JSON as older versions wrote it, or a protected blob) and the
// server list. Whatever reads is written again and reads back the same; a
// configuration never goes to disk in the clear; the list reader on disk
// agrees with the list reader on text.

#include "fakes/key_store/memory_key_store.hpp"
#include "support/checks.hpp"
#include "vpn/cert_cache.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
namespace vpn = corvane_core::vpn;

namespace {

// 2025-03-01T08:15:02Z: configurations saved now stay fresh.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'740'816'902));

class Folder {
public:
    Folder()
        : path_(fs::temp_directory_path() / ("corvane_fuzz_cert_cache_" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path_ / vpn::kCertCacheFolderName);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Folder folder;
    static fake_key_store::MemoryKeyStore keys;
    const auto bytes = fuzz::as_text(data, size);
    vpn::CacheEnvironment env;
    env.data_dir = folder.path();
    env.now = [] { return kNow; };
    env.keys = &keys;

    write_file(folder.path() / vpn::kCertCacheFolderName / vpn::cached_config_file_name("wg", "read"), bytes);
    if (auto loaded = vpn::load_cached_config("wg", "read", env)) {
        fuzz::require(bytes.starts_with('{'), "an unprotected text that is not JSON was read");
        vpn::save_cached_config("wg", "written", *loaded, env);
        const auto written = folder.path() / vpn::kCertCacheFolderName / vpn::cached_config_file_name("wg", "written");
        fuzz::require(!read_file(written).starts_with('{'), "a configuration was written in the clear");
        auto again = vpn::load_cached_config("wg", "written", env);
        fuzz::require(again.has_value(), "a written configuration does not read back");
        fuzz::require(*again == *loaded, "a written configuration reads back different");
    }

    // The list cache is judged by the file's own time: the clock here is the real one.
    env.now = [] { return std::chrono::system_clock::now(); };
    write_file(folder.path() / vpn::kServersCacheFileName, bytes);
    auto listed = vpn::load_servers_cache(env);
    auto decoded = vpn::decode_server_list(bytes);
    fuzz::require(listed.has_value() == decoded.has_value(), "the list cache and the list reader disagree");
    if (listed) {
        fuzz::require(*listed == *decoded, "the list cache reads another list than the list reader");
        vpn::save_servers_cache(*listed, env);
        auto again = vpn::load_servers_cache(env);
        fuzz::require(again.has_value() && *again == *listed, "a written list cache reads back different");
    }
    return 0;
}
