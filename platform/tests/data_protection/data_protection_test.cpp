// Data protection: the blob format under a key held in memory, and the real
// key store in a Secret Service of a session bus made for the test.

#include "platform/data_protection.hpp"
#include "fakes/key_store/memory_key_store.hpp"
#include "support/inner_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dp = platform::data_protection;
using fake_key_store::MemoryKeyStore;

namespace {

constexpr std::string_view kPlain = R"({"conf_file":"[Interface]\nPrivateKey = secret","saved_at":1})";
constexpr const char* kSessionMarker = "CORVANE_TEST_IN_SESSION";
constexpr int kSessionLimitSeconds = 120;

TEST(DataProtection, RoundTripUnderOneKeyMadeOnFirstUse) {
    MemoryKeyStore keys;
    auto first = dp::protect(kPlain, keys);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(keys.has_key());
    auto second = dp::protect(kPlain, keys);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(keys.stores(), 1u);  // the key is made once and kept
    // A fresh nonce each time: the same text never gives the same blob.
    EXPECT_NE(*first, *second);
    for (const auto& blob : {*first, *second}) {
        EXPECT_FALSE(blob.starts_with('{'));
        EXPECT_EQ(blob.find("PrivateKey"), std::string::npos);
        EXPECT_EQ(dp::unprotect(blob, keys), std::string(kPlain));
    }
    auto empty = dp::protect("", keys);
    ASSERT_TRUE(empty);
    EXPECT_EQ(dp::unprotect(*empty, keys), std::string());
}

TEST(DataProtection, NothingFromDamageOrAnotherUsersKey) {
    MemoryKeyStore mine;
    MemoryKeyStore theirs;
    auto blob = dp::protect(kPlain, mine);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(dp::protect("x", theirs));
    EXPECT_FALSE(dp::unprotect(*blob, theirs));
    for (size_t at : {size_t{0}, size_t{4}, size_t{5}, size_t{20}, blob->size() - 1}) {
        std::string damaged = *blob;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_FALSE(dp::unprotect(damaged, mine)) << "byte " << at;
    }
    EXPECT_FALSE(dp::unprotect(blob->substr(0, blob->size() - 1), mine));
    EXPECT_FALSE(dp::unprotect("", mine));
    EXPECT_FALSE(dp::unprotect(kPlain, mine));
}

TEST(DataProtection, WithoutAKeyStoreNothingIsProtectedOrUnprotected) {
    MemoryKeyStore keys;
    auto blob = dp::protect(kPlain, keys);
    ASSERT_TRUE(blob);
    keys.set_reachable(false);
    EXPECT_FALSE(dp::protect(kPlain, keys));
    EXPECT_FALSE(dp::unprotect(*blob, keys));
    // An unreachable store never gets a new key in place of the old one.
    keys.set_reachable(true);
    EXPECT_EQ(keys.stores(), 1u);
    EXPECT_EQ(dp::unprotect(*blob, keys), std::string(kPlain));

    MemoryKeyStore never;
    never.set_reachable(false);
    EXPECT_FALSE(dp::protect(kPlain, never));
}

// Runs the test `filter` in a new session bus with a temporary HOME, after
// `prepare` (shell text) has run there.
void run_in_session(const std::string& filter, const std::string& prepare) {
    test_support::InnerSession session;
    session.marker = kSessionMarker;
    session.limit_seconds = kSessionLimitSeconds;
    session.prepare = prepare;
    test_support::run_inner_test(session, filter);
}

TEST(DataProtectionSecretService, KeyLivesInTheUnlockedKeyring) {
    // The keyring daemon stays in the foreground so the script can end it;
    // the test waits for its name on the bus, never for time.
    run_in_session("InSession.KeyLivesInTheSecretService",
                   "printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & "
                   "K=$!; gdbus wait --session --timeout 60 org.freedesktop.secrets || exit 3; ");
}

TEST(DataProtectionSecretService, NoSecretServiceNoProtection) {
    // A bus address where nothing listens: no service can be reached or started.
    run_in_session("InSession.NothingWithoutASecretService",
                   "K=; DBUS_SESSION_BUS_ADDRESS=\"unix:path=$XDG_RUNTIME_DIR/nothing-here\"; export "
                   "DBUS_SESSION_BUS_ADDRESS; ");
}

bool in_session() { return std::getenv(kSessionMarker) != nullptr; }

TEST(InSession, KeyLivesInTheSecretService) {
    if (!in_session()) GTEST_SKIP() << "runs only inside its session bus";
    auto& keys = dp::user_key_store();
    auto before = keys.find();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);
    auto blob = dp::protect(kPlain, keys);
    ASSERT_TRUE(blob) << blob.error();
    auto stored = keys.find();
    ASSERT_TRUE(stored && *stored) << (stored ? "no key" : stored.error());
    EXPECT_EQ(dp::unprotect(*blob, keys), std::string(kPlain));
    auto again = dp::protect(kPlain, keys);
    ASSERT_TRUE(again);
    EXPECT_EQ(keys.find().value(), *stored);  // one key, kept
    EXPECT_EQ(dp::unprotect(*again, keys), std::string(kPlain));
}

TEST(InSession, NothingWithoutASecretService) {
    if (!in_session()) GTEST_SKIP() << "runs only inside its session bus";
    MemoryKeyStore other;
    auto blob = dp::protect(kPlain, other);
    ASSERT_TRUE(blob);
    EXPECT_FALSE(dp::protect(kPlain));
    EXPECT_FALSE(dp::unprotect(*blob));
}

}  // namespace
