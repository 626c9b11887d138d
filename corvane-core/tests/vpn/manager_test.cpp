// The VPN manager's fresh state and its two readings of errors.

#include "vpn/manager.hpp"

#include "common/json/reader.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

using corvane_core::ApiManager;
using corvane_core::CoreError;
using corvane_core::vpn::is_backend_unreachable;
using corvane_core::vpn::replacement_from_error_body;
using corvane_core::vpn::VpnManager;

namespace {

std::string replacement(std::string_view body) {
    auto error = replacement_from_error_body(body);
    const auto* gone = error.get_if<CoreError::ServerGone>();
    if (gone == nullptr) return "not ServerGone";
    return gone->replacement.value_or("<none>");
}

// An id is taken from a string of ASCII letters, digits, hyphens and underscores, or from an
// integer, which becomes its decimal text: 42 gives "42". One character outside that set drops the
// whole value rather than being cut out. Text after the object makes the body unreadable, even
// though replaced_by was already complete.
TEST(ReplacementFromErrorBody, Table) {
    const struct {
        const char* body;
        const char* expected;
    } cases[] = {
        {R"({"replaced_by":"de-fra_2","error":"gone"})", "de-fra_2"},
        {R"({"replaced_by":42})", "42"},
        {R"({"replaced_by":-7})", "-7"},
        {R"({"replaced_by":1.5})", "<none>"},
        {R"({"replaced_by":"de 2"})", "<none>"},
        {R"({"replaced_by":"de:2"})", "<none>"},
        {R"({"replaced_by":"de.2"})", "<none>"},
        {R"({"replaced_by":"dé"})", "<none>"},
        {R"({"replaced_by":""})", "<none>"},
        {R"({"replaced_by":null})", "<none>"},
        {R"({"replaced_by":true})", "<none>"},
        {R"({"replaced_by":["a"]})", "<none>"},
        {R"({"replaced_by":{"id":"a"}})", "<none>"},
        {R"({"other":"a"})", "<none>"},
        {R"(["replaced_by","a"])", "<none>"},
        {"not json", "<none>"},
        {"", "<none>"},
        {R"({"replaced_by":"a"} trailing)", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(replacement(c.body), c.expected) << c.body;
    // The object and its nested arrays one level short of the shared reader's limit, and at it.
    const auto nested = [](std::size_t depth) {
        // The outer object is itself one level, so depth 3 gives two arrays:
        // {"replaced_by":"a","pad":[[]]}.
        const std::size_t arrays = depth - 1;
        return R"({"replaced_by":"a","pad":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // The limit itself is already too deep. At that depth the id is lost although it stands before
    // the nesting, since the body is read as a whole or not at all.
    EXPECT_EQ(replacement(nested(corvane_common::json::MAX_DEPTH - 1)), "a");
    EXPECT_EQ(replacement(nested(corvane_common::json::MAX_DEPTH)), "<none>");
    EXPECT_EQ(replacement_from_error_body(R"({"replaced_by":"x"})").fmt(),
              "SERVER_GONE:x: This server is no longer available. Please choose another location.");
}

// The kind of error decides first: Service counts as unreachable whatever its text, and "error
// sending request" does not count under Auth or Vpn. Only for Network does the text matter:
// wording of an unreadable answer, in either letter case, means that something did answer. An
// empty Network text has no such wording and counts as unreachable.
TEST(IsBackendUnreachable, Table) {
    const struct {
        CoreError error;
        bool unreachable;
    } cases[] = {
        {CoreError::Network{"error sending request for url (https://api.example/): operation timed out"}, true},
        {CoreError::Network{""}, true},
        {CoreError::Network{"Failed to parse servers: expected value at line 1 column 1"}, false},
        {CoreError::Network{"INVALID answer"}, false},
        {CoreError::Network{"unexpected end of file"}, false},
        {CoreError::Network{"could not DESERIALIZE"}, false},
        {CoreError::Network{"ÉRROR: PARSE"}, false},
        {CoreError::Service{"Failed to decode response: x"}, true},
        {CoreError::Service{""}, true},
        {CoreError::Auth{"error sending request"}, false},
        {CoreError::SessionExpired{}, false},
        {CoreError::ServerGone{"a"}, false},
        {CoreError::Vpn{"error sending request"}, false},
        {CoreError::Storage{"x"}, false},
        {CoreError::Internal{"x"}, false},
    };
    // A Turkish default locale lowers I to a dotless i: the reading must not change with it.
    struct RestoreDefault {
        // The ICU default locale belongs to the whole process. Restoring it in a destructor also
        // covers an early return from the ASSERT below, which would otherwise leave later tests in
        // Turkish.
        icu::Locale saved = icu::Locale::getDefault();
        ~RestoreDefault() {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(saved, status);
        }
    } restore;
    // "INVALID answer" is a row that would flip: lowered by Turkish rules it has dotless letters
    // and no longer contains "invalid".
    for (const char* locale : {"en_US", "tr_TR"}) {
        SCOPED_TRACE(locale);
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        ASSERT_TRUE(U_SUCCESS(status));
        for (const auto& c : cases) EXPECT_EQ(is_backend_unreachable(c.error), c.unreachable) << c.error.fmt();
    }
}

TEST(VpnManager, FreshStateHoldsNothingAndCopiesShareTheCells) {
    ApiManager::Options options;
    options.cache_path = std::optional<std::filesystem::path>{};
    auto manager = VpnManager::new_state(ApiManager::create(options));
    // Holds the refresh lock until the reset further down, so that the copy can be tried while it
    // is taken.
    auto lock = manager.refresh_lock->try_write();
    EXPECT_TRUE(lock.has_value());  // free at once
    {
        // These guards live only in this block. Left open, the one on the port would make the
        // later try_write through the copy fail.
        auto server = manager.current_server->try_write();
        auto protocol = manager.current_protocol->try_write();
        auto port = manager.current_server_port->try_write();
        ASSERT_TRUE(server && protocol && port);
        // The first star opens the optional guard and the second reaches the value in the cell, so
        // this checks that the cell is empty, not that the lock failed.
        EXPECT_FALSE(**server);
        EXPECT_FALSE(**protocol);
        EXPECT_FALSE(**port);
        **port = 443;
    }
    // Copying is meant to share the cells. A copy with a refresh lock of its own would find it
    // free, and two copies could then refresh at once.
    const VpnManager copy = manager;
    EXPECT_FALSE(copy.refresh_lock->try_write().has_value());  // still held through the original
    lock.reset();
    auto port = copy.current_server_port->try_write();
    ASSERT_TRUE(port);
    EXPECT_EQ(**port, 443);
}

}  // namespace
