/*
 * Checks how a token pair is turned into one stored credential and read back, using an in-memory
 * credential store. Saving builds a compact JSON text and stores it as UTF-16 under a fixed target
 * and user name; loading reverses this and reports what went wrong at the store, encoding or JSON
 * stage. Tests either go through save_tokens or plant raw bytes with put_blob to reach states that
 * saving would not produce. Failures switched on in the store stay on until they are reset with
 * nullopt.
 */
#include "auth/token_store.hpp"
#include "fakes/credential_store/memory_credential_store.hpp"

#include <gtest/gtest.h>

using namespace corvane_core::auth;
namespace cs = platform::credential_store;

namespace {

// The stored text as Windows keeps it: UTF-16 little-endian.
std::string utf16le(std::string_view ascii) {
    std::string out;
    // Holds for ASCII input, where the high byte of each code unit is zero: "{}" becomes the four
    // bytes 7B 00 7D 00.
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

class TokenStore : public ::testing::Test {
protected:
    fake_credential_store::MemoryCredentialStore store;

    // Bypasses save_tokens so that malformed content can be stored. The names must match those
    // save_tokens writes, or load_tokens would find no entry.
    void put_blob(std::string blob) {
        cs::GenericCredential c;
        c.target_name = "auth_tokens.corvane";
        c.user_name = "auth_tokens";
        c.blob = std::move(blob);
        store.put(std::move(c));
    }
};

}  // namespace

TEST_F(TokenStore, NothingSavedIsSignedOut) {
    EXPECT_FALSE(has_stored_tokens(store));
    auto loaded = load_tokens(store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().fmt(), "Storage error: Failed to load tokens: No matching entry found in secure storage");
    // Deleting when there is nothing to delete counts as success.
    EXPECT_TRUE(delete_tokens(store));
}

TEST_F(TokenStore, SaveWritesOneGenericCredentialAndASecondSaveReplacesIt) {
    // This first pair contains a quote and a backslash, and the second replaces it completely: one
    // entry remains, with no trace of the old text.
    ASSERT_TRUE(save_tokens({"acc\"1", "ref\\1"}, store));
    ASSERT_TRUE(save_tokens({"acc2", "ref2"}, store));
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.target_name, "auth_tokens.corvane");
    EXPECT_EQ(e.user_name, "auth_tokens");
    EXPECT_EQ(e.target_alias, "");
    EXPECT_EQ(e.persist, cs::Persist::enterprise);
    EXPECT_EQ(e.blob, utf16le(R"({"access_token":"acc2","refresh_token":"ref2"})"));
    EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"acc2", "ref2"}));
    EXPECT_TRUE(has_stored_tokens(store));

    // Escapes and text beyond ASCII survive the round trip.
    const AuthTokens odd{"a\"b\\c\nd", "\xC3\xA9\xF0\x9F\x98\x80"};
    ASSERT_TRUE(save_tokens(odd, store));
    EXPECT_EQ(load_tokens(store).value(), odd);
    EXPECT_EQ(stored_text(odd), R"({"access_token":"a\"b\\c\nd","refresh_token":")"
                                "\xC3\xA9\xF0\x9F\x98\x80"
                                R"("})");
}

TEST_F(TokenStore, StoredTextReadingRules) {
    // Member order, unknown members and surrounding spaces are accepted. Columns count from 1: in
    // the third text the second access_token key spans columns 21 to 34, and the error points at
    // its closing quote.
    const struct {
        const char* text;
        const char* error;  // null: loads
    } cases[] = {
        {R"( {"refresh_token":"r","plan":{"x":[1]},"access_token":"a"} )", nullptr},
        {R"({"access_token":"a"})", "Internal error: missing field `refresh_token` at line 1 column 20"},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r"})",
         "Internal error: duplicate field `access_token` at line 1 column 34"},
        {R"({"access_token":"a","refresh_token":"r"}x)", "Internal error: trailing characters at line 1 column 41"},
    };
    for (const auto& c : cases) {
        put_blob(utf16le(c.text));
        auto loaded = load_tokens(store);
        if (c.error == nullptr) {
            EXPECT_EQ(loaded.value(), (AuthTokens{"a", "r"})) << c.text;
            EXPECT_TRUE(has_stored_tokens(store));
        } else {
            ASSERT_FALSE(loaded) << c.text;
            EXPECT_EQ(loaded.error().fmt(), c.error);
            // The entry exists here, yet the answer is false: has_stored_tokens asks whether a
            // pair can be loaded, not whether a credential is present.
            EXPECT_FALSE(has_stored_tokens(store)) << c.text;
        }
    }
}

TEST_F(TokenStore, BlobThatIsNotUtf16IsUnreadable) {
    // The explicit length 6 keeps the embedded zero bytes. The middle unit is 0xD800, a high
    // surrogate with no low surrogate after it.
    const std::string lone_surrogate("{\0\x00\xD8}\0", 6);
    // Cutting "{}" to 3 of its 4 bytes leaves half a code unit at the end.
    for (const std::string& blob : {utf16le("{}").substr(0, 3), lone_surrogate}) {
        put_blob(blob);
        auto loaded = load_tokens(store);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().fmt(), "Storage error: Failed to load tokens: Data is not UTF-8 encoded");
    }
}

TEST_F(TokenStore, TheBlobLimitIs1280CodeUnits) {
    // {"access_token":"…","refresh_token":"r"} is 39 characters around the token.
    const AuthTokens at_limit{std::string(1280 - 39, 'a'), "r"};
    // 1241 letters plus 39 fixed characters make 1280 code units, or 2560 bytes in UTF-16. That is
    // the figure the error text below names.
    ASSERT_EQ(stored_text(at_limit).size(), 1280u);
    ASSERT_TRUE(save_tokens(at_limit, store));
    const AuthTokens over{std::string(1280 - 39 + 1, 'b'), "r"};
    auto refused = save_tokens(over, store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(),
              "Storage error: Failed to save tokens: Attribute 'password encoded as UTF-16' is longer than platform "
              "limit of 2560 chars");
    // The refused save must leave the earlier pair in place.
    EXPECT_EQ(load_tokens(store).value(), at_limit);
    // An astral character is two code units.
    const AuthTokens astral{std::string(1280 - 39 - 2, 'c') + "\xF0\x9F\x98\x80", "r"};
    // 1239 letters, 2 units for the astral character and 39 fixed make exactly 1280. One more
    // letter gives 1281 and is refused, so the limit counts code units rather than characters or
    // UTF-8 bytes.
    EXPECT_TRUE(save_tokens(astral, store));
    const AuthTokens astral_over{std::string(1280 - 39 - 1, 'c') + "\xF0\x9F\x98\x80", "r"};
    EXPECT_FALSE(save_tokens(astral_over, store));
}

TEST_F(TokenStore, StoreErrorCodesBecomeTheTexts) {
    ASSERT_TRUE(save_tokens({"a", "r"}, store));
    // Codes 5 and 1359 have no name in the mapping, so their text falls back to the number.
    const struct {
        uint32_t code;
        const char* description;
    } cases[] = {
        {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {1168, "No matching entry found in secure storage"},
        {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {5, "Platform secure storage failure: Windows error code 5"},
        {1359, "Platform secure storage failure: Windows error code 1359"},
    };
    for (const auto& c : cases) {
        // All three operations fail with the same code, so one description is checked behind three
        // different prefixes.
        store.fail_reads(c.code);
        store.fail_writes(c.code);
        store.fail_removes(c.code);
        EXPECT_EQ(load_tokens(store).error().fmt(),
                  std::string("Storage error: Failed to load tokens: ") + c.description);
        // A pair is stored all the while, but a failed read reports it as absent.
        EXPECT_FALSE(has_stored_tokens(store));
        EXPECT_EQ(save_tokens({"x", "y"}, store).error().fmt(),
                  std::string("Storage error: Failed to save tokens: ") + c.description);
        auto removed = delete_tokens(store);
        // 1168 is the not-found code. Loading treats it as an error, while deleting treats it as
        // already done.
        if (c.code == 1168) {
            EXPECT_TRUE(removed);  // nothing there to remove: signed out
        } else {
            ASSERT_FALSE(removed) << c.code;
            EXPECT_EQ(removed.error().fmt(), std::string("Storage error: Failed to delete tokens: ") + c.description);
        }
    }
    // The failures must be lifted first, or the checks below would see the injected codes instead
    // of the stored pair.
    store.fail_reads(std::nullopt);
    store.fail_writes(std::nullopt);
    store.fail_removes(std::nullopt);
    // No failure changed the store.
    EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"a", "r"}));
    EXPECT_TRUE(delete_tokens(store));
    EXPECT_FALSE(has_stored_tokens(store));
    EXPECT_TRUE(store.entries().empty());
}
