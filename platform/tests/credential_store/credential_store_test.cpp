// The Secret Service backend of the credential store, against a real
// gnome-keyring. The outer test gives each inner run a session bus of its
// own (dbus-run-session), an unlocked keyring and a temporary HOME, so
// nothing of the machine's own keyring is read or changed.

#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "support/session_bus.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace cs = platform::credential_store;

namespace {

constexpr const char* kInsideMarker = "CORVANE_TEST_INSIDE_KEYRING";
constexpr const char* kPasswordVariable = "CORVANE_TEST_KEYRING_PASSWORD";
constexpr const char* kPassword = "corvane-test-keyring";
constexpr auto kRunLimit = 120s;
const std::string kTarget = "credential-test.corvane";
const std::string kKeptTarget = "kept-across-sessions.corvane";

bool inside() { return std::getenv(kInsideMarker) != nullptr; }

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::error_code ec;
        if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec)) return true;
    }
    return false;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

cs::GenericCredential credential(std::string target, std::string blob, std::string user = "auth_tokens") {
    cs::GenericCredential c;
    c.target_name = std::move(target);
    c.user_name = std::move(user);
    c.comment = "written by the credential store test";
    c.persist = cs::Persist::enterprise;
    c.blob = std::move(blob);
    return c;
}

// Items under the target name, as the Secret Service lists them.
size_t items_for(const std::string& target) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        g_error_free(error);
        return SIZE_MAX;
    }
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (error != nullptr) {
        g_error_free(error);
        return SIZE_MAX;
    }
    const size_t n = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    return n;
}

class KeyringRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
            GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are not installed (scripts/setup installs "
                            "them); the Secret Service backend is not tested";
        char name[] = "/tmp/corvane-keyring-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home_ = name;
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        // A session bus that can activate nothing: no Secret Service at all.
        std::filesystem::create_directories(home_ / "bus");
        std::ofstream(home_ / "bare-bus.conf") << test_support::session_bus_config(home_ / "bus", false);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
    }

    // Runs this program's tests of `suite` in the environment `command`
    // makes (the command ends by running "$0" with the filter).
    void run_inner(const std::string& suite, const std::vector<std::string>& command) {
        const auto output = home_ / (suite + ".log");
        platform::process::SpawnOptions options;
        options.program = "env";
        options.args = {"-u",
                        "XDG_DATA_HOME",
                        "-u",
                        "XDG_CONFIG_HOME",
                        "-u",
                        "DBUS_SESSION_BUS_ADDRESS",
                        "-u",
                        "DISPLAY",
                        "-u",
                        "WAYLAND_DISPLAY",
                        "HOME=" + home_.string(),
                        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                        std::string(kInsideMarker) + "=1",
                        std::string(kPasswordVariable) + "=" + kPassword,
                        "GTEST_FILTER=" + suite + ".*"};
        options.args.insert(options.args.end(), command.begin(), command.end());
        options.args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
        options.stdout_stream = platform::process::Stdio::file(output);
        options.stderr_stream = platform::process::Stdio::file(home_ / (suite + ".err"));
        auto child = platform::process::spawn(options);
        ASSERT_TRUE(child) << child.error().text;
        auto ended = child->process().wait_exit_for(kRunLimit);
        if (!ended || !*ended) {
            (void)child->terminate_and_wait();
            FAIL() << suite << " did not finish in time\n" << read_file(output);
        }
        auto code = child->wait();
        const std::string log = read_file(output) + read_file(home_ / (suite + ".err"));
        EXPECT_TRUE(code && *code == 0) << log;
        EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
        EXPECT_NE(log.find("[       OK ] " + suite + "."), std::string::npos) << log;
        EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
    }

    // A private session bus with an unlocked keyring in HOME.
    void run_with_keyring(const std::string& suite) {
        run_inner(suite, {"dbus-run-session", "--", "sh", "-c",
                          "printf %s \"$" + std::string(kPasswordVariable) +
                              "\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\""});
    }

    std::filesystem::path home_;
};

}  // namespace

TEST_F(KeyringRuns, SecretServiceBackendInPrivateSessions) {
    run_with_keyring("InKeyringSession");
    // A new bus and keyring daemon over the same HOME: a restart of the session.
    run_with_keyring("InKeyringRestart");
    run_inner("InKeyringNoService", {"dbus-run-session", "--config-file=" + (home_ / "bare-bus.conf").string(), "--"});
    run_inner("InKeyringWithoutBus", {});
}

#define SKIP_OUTSIDE() \
    if (!inside()) GTEST_SKIP() << "runs inside KeyringRuns only"

TEST(InKeyringSession, MissingEntryIsNotFound) {
    SKIP_OUTSIDE();
    auto& store = cs::user_store();
    EXPECT_EQ(store.read(kTarget).error(), cs::Error{cs::ERROR_NOT_FOUND});
    EXPECT_EQ(store.remove(kTarget).error(), cs::Error{cs::ERROR_NOT_FOUND});
}

TEST(InKeyringSession, BinaryBlobRoundTripsAndAWriteReplacesTheEntry) {
    SKIP_OUTSIDE();
    auto& store = cs::user_store();
    // UTF-16LE text is full of zero bytes.
    const std::string blob("{\0\"\0a\0\"\0}\0", 10);
    auto first = credential(kTarget, blob);
    ASSERT_TRUE(store.write(first));
    EXPECT_EQ(store.read(kTarget).value(), first);
    EXPECT_EQ(items_for(kTarget), 1u);

    // Same target, other user name and comment: still one entry, the new one.
    auto second = credential(kTarget, std::string("x\0y", 3), "someone_else");
    second.comment = "a later write";
    second.persist = cs::Persist::local_machine;
    ASSERT_TRUE(store.write(second));
    EXPECT_EQ(store.read(kTarget).value(), second);
    EXPECT_EQ(items_for(kTarget), 1u);

    ASSERT_TRUE(store.write(second));
    EXPECT_EQ(items_for(kTarget), 1u);

    ASSERT_TRUE(store.remove(kTarget));
    EXPECT_EQ(store.read(kTarget).error(), cs::Error{cs::ERROR_NOT_FOUND});
    EXPECT_EQ(items_for(kTarget), 0u);
}

TEST(InKeyringSession, LimitsAreCheckedBeforeAnythingIsStored) {
    SKIP_OUTSIDE();
    auto& store = cs::user_store();
    const auto at_limit = credential(kTarget, std::string(cs::CRED_MAX_CREDENTIAL_BLOB_SIZE, 'a'));
    ASSERT_TRUE(store.write(at_limit));
    EXPECT_EQ(store.write(credential(kTarget, std::string(cs::CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'b'))).error(),
              cs::Error{cs::ERROR_INVALID_PARAMETER});
    EXPECT_EQ(store.write(credential(kTarget, "b", std::string(514, 'u'))).error(), cs::Error{cs::ERROR_BAD_USERNAME});
    EXPECT_EQ(store.read(kTarget).value(), at_limit);
    ASSERT_TRUE(store.remove(kTarget));
}

TEST(InKeyringSession, LeavesAnEntryForTheNextSession) {
    SKIP_OUTSIDE();
    ASSERT_TRUE(cs::user_store().write(credential(kKeptTarget, std::string("k\0e\0p\0t\0", 8))));
}

TEST(InKeyringRestart, EntrySurvivesAndALockedCollectionIsNoStore) {
    SKIP_OUTSIDE();
    auto& store = cs::user_store();
    EXPECT_EQ(store.read(kKeptTarget).value(), credential(kKeptTarget, std::string("k\0e\0p\0t\0", 8)));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    EXPECT_EQ(store.read(kKeptTarget).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
    EXPECT_EQ(store.write(credential(kTarget, "x")).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
    EXPECT_EQ(store.remove(kKeptTarget).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
}

TEST(InKeyringNoService, EveryCallIsNoLogonSession) {
    SKIP_OUTSIDE();
    auto& store = cs::user_store();
    EXPECT_EQ(store.read(kTarget).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
    EXPECT_EQ(store.write(credential(kTarget, "x")).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
    EXPECT_EQ(store.remove(kTarget).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
}

TEST(InKeyringWithoutBus, EveryCallIsNoLogonSession) {
    SKIP_OUTSIDE();
    auto& store = cs::user_store();
    EXPECT_EQ(store.read(kTarget).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
    EXPECT_EQ(store.write(credential(kTarget, "x")).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
    EXPECT_EQ(store.remove(kTarget).error(), cs::Error{cs::ERROR_NO_SUCH_LOGON_SESSION});
}

TEST(CredentialLimits, WhatCredWriteRefuses) {
    auto ok = credential("t", std::string(cs::CRED_MAX_CREDENTIAL_BLOB_SIZE, 'a'), std::string(513, 'u'));
    ok.comment = std::string(256, 'c');
    EXPECT_TRUE(cs::check_limits(ok));
    const struct {
        const char* what;
        void (*spoil)(cs::GenericCredential&);
        uint32_t code;
    } cases[] = {
        {"empty target", [](cs::GenericCredential& c) { c.target_name.clear(); }, cs::ERROR_INVALID_PARAMETER},
        {"blob too long", [](cs::GenericCredential& c) { c.blob += 'a'; }, cs::ERROR_INVALID_PARAMETER},
        {"user name too long", [](cs::GenericCredential& c) { c.user_name += 'u'; }, cs::ERROR_BAD_USERNAME},
        {"comment too long", [](cs::GenericCredential& c) { c.comment += 'c'; }, cs::ERROR_INVALID_PARAMETER},
        {"target not UTF-8", [](cs::GenericCredential& c) { c.target_name = "\xff"; }, cs::ERROR_INVALID_PARAMETER},
        {"zero byte in a name", [](cs::GenericCredential& c) { c.user_name = std::string("a\0b", 3); },
         cs::ERROR_INVALID_PARAMETER},
        {"unknown persistence", [](cs::GenericCredential& c) { c.persist = static_cast<cs::Persist>(4); },
         cs::ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        auto spoilt = ok;
        c.spoil(spoilt);
        auto checked = cs::check_limits(spoilt);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error().code, c.code) << c.what;
    }
    // Characters are UTF-16 code units: an astral character counts twice.
    auto astral = ok;
    astral.user_name = std::string(511, 'u') + "\xF0\x9F\x98\x80";
    EXPECT_TRUE(cs::check_limits(astral));
    astral.user_name = std::string(512, 'u') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(cs::check_limits(astral).error().code, cs::ERROR_BAD_USERNAME);
}
