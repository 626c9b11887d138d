// The server-list and configuration caches on real files, with an injected
// clock and a data protection key held in memory.

#include "vpn/cert_cache.hpp"
#include "../support/env_var.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "fakes/key_store/memory_key_store.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;
using corvane_core::vpn::cached_config_file_name;
using corvane_core::vpn::CacheEnvironment;
using corvane_core::vpn::Server;
using corvane_core::vpn::VpnConfigResponse;
namespace vpn = corvane_core::vpn;

namespace {

using Clock = std::chrono::system_clock;
using Messages = std::vector<std::string>;

// The mask keeps the set-id and sticky bits along with the read, write and execute bits, so a
// comparison with owner_read | owner_write passes for mode 0600 alone; 0640 or 0700 would fail.
fs::perms permissions(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// 2025-03-01T08:15:02.123456789Z, with nanoseconds so that the file times'
// fractions matter.
const Clock::time_point kNow = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
    std::chrono::seconds(1'740'816'902) + std::chrono::nanoseconds(123'456'789)));

class Caches : public ::testing::Test {
protected:
    // Each call builds a new environment over the same folder, clock and key store, so a load sees
    // what an earlier save wrote, and a test can alter its own copy without touching the others.
    CacheEnvironment env() {
        CacheEnvironment e;
        e.data_dir = data_dir();
        // The clock reads now_ when it is called, not when env() is, so a test moves time by
        // assigning now_. It holds this, so an environment must not outlive its test.
        e.now = [this] { return now_; };
        e.keys = &keys_;
        return e;
    }
    fs::path data_dir() const { return dir_.path() / "com.corvane.app"; }
    fs::path list_file() const { return data_dir() / "servers_cache.json"; }
    // Builds the name with the function that CachedConfigFileName checks against literal names;
    // the tests here can then find a file without repeating the replacement rule.
    fs::path config_file(std::string_view protocol, std::string_view id) const {
        return data_dir() / "cert_cache" / cached_config_file_name(protocol, id);
    }
    // File times use their own clock, whose epoch may differ from that of system_clock, so the
    // value has to be converted rather than passed by its count.
    void set_modified(const fs::path& p, Clock::time_point at) {
        fs::last_write_time(p, std::chrono::file_clock::from_sys(at));
    }

    core_test::TempDir dir_;
    fake_key_store::MemoryKeyStore keys_;
    Clock::time_point now_ = kNow;
    core_test::LogCapture log_;
};

// The load of 0.25 has an exact binary form, so a server read back from its text can be compared
// with ==.
Server server(std::string id) {
    Server s;
    s.id = std::move(id);
    s.country = "Germany";
    s.wg = true;
    s.load = 0.25;
    return s;
}

// Two of the four texts stay unset so that the stored form shows how missing values are written,
// and is_new is true so that the round trip shows it is not kept.
VpnConfigResponse wireguard_config() {
    VpnConfigResponse c;
    c.conf_file = "[Interface]\nPrivateKey = c2VjcmV0\n";
    c.vless_url = "vless://id@host:443";
    c.is_new = true;
    return c;
}

// Replacement goes by character, not by byte: the two-byte accent after the e gives one
// underscore, and so does a byte that is not valid UTF-8. In "../.." all five characters are
// replaced, which with the separator makes six underscores and leaves no path step in the name. An
// underscore also ends as an underscore, so a name cannot be turned back into its id.
TEST(CachedConfigFileName, OnlyLettersNumbersAndHyphensOfTheId) {
    const struct {
        const char* protocol;
        const char* id;
        const char* name;
    } cases[] = {
        {"wg", "de/1:x", "wg_de_1_x.json"},
        {"shadowsocks", "fr-2", "shadowsocks_fr-2.json"},
        {"ovpn", "Zürich-Ångström", "ovpn_Zürich-Ångström.json"},
        {"xray", "東京7", "xray_東京7.json"},
        {"wg", "٣½Ⅻ", "wg_٣½Ⅻ.json"},  // Nd, No and Nl numbers stay
        {"wg", "../..", "wg______.json"},
        {"wg", "a b\\c\td\nx_y.z", "wg_a_b_c_d_x_y_z.json"},
        {"wg", "e\xCC\x81", "wg_e_.json"},  // a combining accent is no letter of its own
        {"wg", "bad\xff", "wg_bad_.json"},
        {"wg", "", "wg_.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(cached_config_file_name(c.protocol, c.id), c.name) << c.id;
}

TEST_F(Caches, ServerListRoundTripInCompactForm) {
    const std::vector<Server> list = {server("de-1"), server("fr-2")};
    vpn::save_servers_cache(list, env());
    // The list is compared byte for byte: plain text, the servers' own JSON joined by a comma,
    // with no spaces or line breaks.
    EXPECT_EQ(read_file(list_file()), "[" + list[0].to_json() + "," + list[1].to_json() + "]");
    EXPECT_EQ(permissions(list_file()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(vpn::load_servers_cache(env()), list);
    // An empty list is a valid cached value. It loads as an engaged optional holding no servers,
    // which differs from the nullopt that stands for no usable cache.
    vpn::save_servers_cache({}, env());
    EXPECT_EQ(read_file(list_file()), "[]");
    EXPECT_EQ(vpn::load_servers_cache(env()), std::vector<Server>{});
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Caches, ServerListAgeBoundary) {
    vpn::save_servers_cache({server("de-1")}, env());
    // 604,800 s is 7 x 86,400 s. The age comes from the file's modification time, and a list of
    // exactly seven days is still used.
    const Clock::time_point written = kNow - 604'800s;
    set_modified(list_file(), written);
    EXPECT_TRUE(vpn::load_servers_cache(env()));
    EXPECT_TRUE(log_.lines().empty());

    // One nanosecond past the limit is enough, so the age is not cut to whole seconds first, as it
    // is for configurations.
    now_ = kNow + 1ns;
    EXPECT_FALSE(vpn::load_servers_cache(env()));
    EXPECT_EQ(log_.messages(), Messages{"Cached server list older than 7 days, not used"});
    EXPECT_NE(log_.lines()[0].find("INFO  corvane_core::vpn::cert_cache] "), std::string::npos);
    // An outdated list is only passed over and stays on disk, whereas an expired configuration is
    // deleted by the load that finds it.
    EXPECT_TRUE(fs::exists(list_file()));

    // A time stamp in the future is fresh.
    log_.clear();
    // The clock has to go back first; then the file lies one hour ahead of it, and the negative
    // age counts as below the limit.
    now_ = kNow;
    set_modified(list_file(), kNow + 3600s);
    EXPECT_TRUE(vpn::load_servers_cache(env()));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Caches, UnreadableServerListIsEmptyAndStays) {
    fs::create_directories(data_dir());
    // An array that is cut off, an object in place of an array, an empty file and an entry without
    // a country. One bad entry makes the whole list unusable.
    for (const char* content : {"[{\"country\":\"DE\"}", "{}", "", "[{\"id\":\"x\"}]"}) {
        write_file(list_file(), content);
        EXPECT_FALSE(vpn::load_servers_cache(env())) << content;
        EXPECT_EQ(read_file(list_file()), content);
    }
    fs::remove(list_file());
    EXPECT_FALSE(vpn::load_servers_cache(env()));
    // The log is never cleared in this test, so this covers the four unreadable files and the
    // missing one together.
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Caches, ConfigIsStoredProtectedAndReadBack) {
    // The slash in the id separates the two names in use: the log shows the id as given, wg/de/1,
    // while the file is wg_de_1.json.
    vpn::save_cached_config("wg", "de/1", wireguard_config(), env());
    EXPECT_EQ(log_.messages(), Messages{"Cached VPN config: wg/de/1"});
    const fs::path file = config_file("wg", "de/1");
    EXPECT_EQ(file.filename(), "wg_de_1.json");
    const std::string stored = read_file(file);
    // Plain JSON is accepted by the loader too, so a successful load would not prove protection;
    // the raw bytes have to be looked at.
    EXPECT_FALSE(stored.starts_with('{'));
    EXPECT_EQ(stored.find("PrivateKey"), std::string::npos);
    EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
    auto plain = platform::data_protection::unprotect(stored, keys_);
    ASSERT_TRUE(plain);
    // The fields come in a fixed order, unset ones are written as null, is_new is left out, and
    // saved_at holds whole seconds: 1740816902.123456789 becomes 1740816902.
    EXPECT_EQ(*plain, R"({"conf_file":"[Interface]\nPrivateKey = c2VjcmV0\n","ovpn_file":null,)"
                      R"("vless_url":"vless://id@host:443","ss_url":null,"saved_at":1740816902})");

    log_.clear();
    auto loaded = vpn::load_cached_config("wg", "de/1", env());
    ASSERT_TRUE(loaded);
    VpnConfigResponse expected = wireguard_config();
    // The flag is not in the file, so a configuration from the cache always reports false here,
    // whatever was saved.
    expected.is_new = false;
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(log_.messages(), Messages{"Loaded cached VPN config: wg/de/1"});

    // Another user's key opens nothing.
    fake_key_store::MemoryKeyStore other;
    // Folder and clock stay the same and only the key store differs, so the empty result can come
    // from nothing but the key.
    auto foreign = env();
    foreign.keys = &other;
    EXPECT_FALSE(vpn::load_cached_config("wg", "de/1", foreign));
}

TEST_F(Caches, ConfigAgeBoundary) {
    vpn::save_cached_config("ovpn", "fr-2", wireguard_config(), env());
    log_.clear();
    // 172,800 s is 48 x 3,600 s. The clock carries a fraction of .123456789 that saved_at lacks,
    // yet the entry is still accepted, so the age counts in whole seconds and the next refused
    // value is 172,801.
    now_ = kNow + 172'800s;
    EXPECT_TRUE(vpn::load_cached_config("ovpn", "fr-2", env()));
    // The successful load logged a line of its own, which would spoil the exact comparison below.
    log_.clear();
    now_ = kNow + 172'801s;
    EXPECT_FALSE(vpn::load_cached_config("ovpn", "fr-2", env()));
    EXPECT_EQ(log_.messages(), Messages{"Cached VPN config expired: ovpn/fr-2"});
    EXPECT_FALSE(fs::exists(config_file("ovpn", "fr-2")));
}

TEST_F(Caches, PlainConfigFilesAndTheirSavedAt) {
    fs::create_directories(data_dir() / "cert_cache");
    // The age is taken from saved_at: the last row is refused although its file was only just
    // written. A saved_at that is missing, 0 or in the future counts as fresh. Absent and null
    // texts both read as unset, and unknown fields are skipped.
    const struct {
        std::string content;
        bool fresh;
        VpnConfigResponse config;
    } cases[] = {
        {R"({"saved_at":1740816902})", true, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}},
        {R"({"ss_url":"ss://x","saved_at":0})", true, {std::nullopt, std::nullopt, std::nullopt, "ss://x", false}},
        {R"({"ovpn_file":"remote h 1194","other":[1,{}]})",
         true,
         {std::nullopt, "remote h 1194", std::nullopt, std::nullopt, false}},
        {R"({"conf_file":null,"saved_at":99999999999})",
         true,
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}},
        {R"({"saved_at":1740644101})", false, {}},  // 172,801 s old
    };
    for (const auto& c : cases) {
        write_file(config_file("xray", "a"), c.content);
        auto loaded = vpn::load_cached_config("xray", "a", env());
        EXPECT_EQ(loaded.has_value(), c.fresh) << c.content;
        // The second test keeps a failed expectation above from leading to a dereference of an
        // empty optional.
        if (c.fresh && loaded) {
            EXPECT_EQ(*loaded, c.config) << c.content;
        }
    }
}

TEST_F(Caches, BadConfigFilesGiveNothingSilentlyAndStay) {
    fs::create_directories(data_dir() / "cert_cache");
    // Strictness has its limits here: a negative or fractional time, a text of the wrong type, a
    // repeated key and the array form are all refused, as are cut and foreign contents. None of
    // them is deleted, unlike an expired entry.
    for (const char* content :
         {R"({"saved_at":-1})", R"({"saved_at":1.5})", R"({"conf_file":1})", R"({"ss_url":"a","ss_url":"b"})",
          R"(["a",null,null,null,0])", "{", "garbage", "CVDP\x01truncated"}) {
        write_file(config_file("wg", "b"), content);
        EXPECT_FALSE(vpn::load_cached_config("wg", "b", env())) << content;
        EXPECT_EQ(read_file(config_file("wg", "b")), content);
    }
    EXPECT_FALSE(vpn::load_cached_config("wg", "missing", env()));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Caches, WithoutASecretServiceNothingIsWritten) {
    // Saving needs the key. Without it the configuration is dropped with a log line instead of
    // being written as plain text.
    keys_.set_reachable(false);
    vpn::save_cached_config("wg", "de-1", wireguard_config(), env());
    EXPECT_EQ(log_.messages(), Messages{"Failed to serialize cert cache: no Secret Service"});
    EXPECT_FALSE(fs::exists(config_file("wg", "de-1")));
}

TEST_F(Caches, ClearRemovesBoth) {
    // Saving only the list does not create the cert_cache folder, so this first round shows that
    // the list goes even when there is no folder to clear.
    vpn::save_servers_cache({server("de-1")}, env());
    vpn::clear_cert_cache(env());
    EXPECT_TRUE(log_.lines().empty());  // no cert_cache folder: nothing logged
    EXPECT_FALSE(fs::exists(list_file()));

    vpn::save_servers_cache({server("de-1")}, env());
    vpn::save_cached_config("wg", "de-1", wireguard_config(), env());
    const fs::path outside = dir_.path() / "outside";
    write_file(outside, "keep");
    // Clearing must remove the link itself and not follow it; the file outside the folder is read
    // again at the end to prove that.
    fs::create_symlink(outside, data_dir() / "cert_cache" / "link");
    log_.clear();
    vpn::clear_cert_cache(env());
    EXPECT_EQ(log_.messages(), Messages{"Cleared cert cache"});
    EXPECT_FALSE(fs::exists(data_dir() / "cert_cache"));
    EXPECT_FALSE(fs::exists(list_file()));
    EXPECT_EQ(read_file(outside), "keep");
}

TEST_F(Caches, FailuresToWriteAreLoggedOnly) {
    // The per-user folder cannot be made below a plain file.
    write_file(dir_.path() / "file", "");
    // A plain file in the place of a parent folder makes the creation fail for every user, root
    // included, which folder permissions would not do.
    auto blocked = env();
    blocked.data_dir = dir_.path() / "file" / "com.corvane.app";
    vpn::save_servers_cache({server("de-1")}, blocked);
    vpn::save_cached_config("wg", "de-1", wireguard_config(), blocked);
    EXPECT_EQ(log_.messages(), (Messages{"Failed to cache server list: Not a directory (os error 20)",
                                         "Failed to create cert cache dir: Not a directory (os error 20)"}));
    for (const auto& line : log_.lines())
        EXPECT_NE(line.find("WARN  corvane_core::vpn::cert_cache] "), std::string::npos);

    // Without the known folder nothing is done at all.
    log_.clear();
    auto none = env();
    // All five functions accept an environment without a folder: the saves and the clear return
    // quietly, and the loads and the folder query give an empty result.
    none.data_dir.reset();
    vpn::save_servers_cache({server("de-1")}, none);
    vpn::save_cached_config("wg", "de-1", wireguard_config(), none);
    vpn::clear_cert_cache(none);
    EXPECT_FALSE(vpn::load_servers_cache(none));
    EXPECT_FALSE(vpn::load_cached_config("wg", "de-1", none));
    EXPECT_FALSE(vpn::cert_cache_dir(none));
    EXPECT_TRUE(log_.lines().empty());
}

TEST(CacheEnvironment, CurrentUserFolderIsInTheRoamingDataFolder) {
    core_test::EnvVar xdg("XDG_DATA_HOME", "/srv/home/.data");
    auto env = CacheEnvironment::current_user();
    EXPECT_EQ(env.data_dir, fs::path("/srv/home/.data/com.corvane.app"));
    EXPECT_EQ(vpn::cert_cache_dir(env), fs::path("/srv/home/.data/com.corvane.app/cert_cache"));
    core_test::EnvVar no_xdg("XDG_DATA_HOME", nullptr);
    // Both variables have to go, because HOME is the usual base for the data folder when
    // XDG_DATA_HOME is not set.
    core_test::EnvVar no_home("HOME", nullptr);
    EXPECT_FALSE(CacheEnvironment::current_user().data_dir);
}

}  // namespace
