// The guard-session helper: what an install leaves in force, and which
// owner closes the session.

#include "guards/guard_session.hpp"
#include "guard_fixture.hpp"

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using GuardSessionTest = GuardTest;

constexpr SessionTexts kTexts{"open {}", "begin {}", "sublayer {}", "commit {}"};
constexpr std::string_view kTarget = "corvane_service::guard_session_test";
constexpr std::string_view kDropped = "test guard dropped";
constexpr pw::Guid kFirst = pw::Guid::from_ascii("TestGuardSessnA!");
constexpr pw::Guid kSecond = pw::Guid::from_ascii("TestGuardSessnB!");

SessionSteps add_key(const pw::Guid& key) {
    return [key](pw::Engine& engine) {
        pw::SubLayer sublayer;
        sublayer.key = key;
        sublayer.name = "test";
        return add_sublayer(engine, sublayer, kTexts);
    };
}

TEST_F(GuardSessionTest, TheOldSessionStaysUntilTheNewOneIsCommitted) {
    GuardSession session(kTarget, kDropped);
    ASSERT_TRUE(session.install(kTexts, add_key(kFirst)));
    const auto only_first = std::vector<pw::Guid>{kFirst};

    struct Failure {
        const char* what;
        std::function<void()> arrange;
        SessionSteps steps;
        std::string text;
    } failures[] = {
        {"open", [] { pw::testing::fail_call(pw::testing::Call::engine_open, 1, pw::kTimeout); }, add_key(kSecond),
         "open -2144206830"},
        {"begin", [] { pw::testing::fail_call(pw::testing::Call::transaction_begin, 1, pw::kTimeout); },
         add_key(kSecond), "begin -2144206830"},
        {"sublayer", [] { pw::testing::fail_call(pw::testing::Call::sublayer_add, 1, pw::kTimeout); }, add_key(kSecond),
         "sublayer -2144206830"},
        {"a later step", [] {},
         [](pw::Engine& engine) -> SessionResult {
             if (auto added = add_key(kSecond)(engine); !added) return added;
             return std::unexpected(std::string("later step failed"));
         },
         "later step failed"},
        {"commit", [] { pw::testing::fail_call(pw::testing::Call::transaction_commit, 1, pw::kTimeout); },
         add_key(kSecond), "commit -2144206830"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        f.arrange();
        auto r = session.install(kTexts, f.steps);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), f.text);
        EXPECT_TRUE(session.is_active());
        EXPECT_EQ(sublayer_keys(snap()), only_first) << "nothing of the new one, all of the old one";
    }

    ASSERT_TRUE(session.install(kTexts, add_key(kSecond)));
    EXPECT_EQ(sublayer_keys(snap()), std::vector<pw::Guid>{kSecond});
    EXPECT_EQ(count_logged(kDropped), 0u) << "a replacement is no drop";

    session.drop();
    session.drop();
    EXPECT_FALSE(session.is_active());
    EXPECT_TRUE(snap().sublayers.empty());
    EXPECT_EQ(count_logged(kDropped), 1u);
}

TEST_F(GuardSessionTest, OnlyTheOwnerClosesIt) {
    {
        GuardSession first(kTarget, kDropped);
        ASSERT_TRUE(first.install(kTexts, add_key(kFirst)));
        GuardSession moved(std::move(first));
        EXPECT_FALSE(first.is_active());
        EXPECT_TRUE(moved.is_active());
        EXPECT_EQ(sublayer_keys(snap()), std::vector<pw::Guid>{kFirst});

        GuardSession other(kTarget, kDropped);
        ASSERT_TRUE(other.install(kTexts, add_key(kSecond)));
        other = std::move(moved);  // the session assigned over is dropped
        EXPECT_EQ(count_logged(kDropped), 1u);
        EXPECT_TRUE(other.is_active());
        EXPECT_EQ(sublayer_keys(snap()), std::vector<pw::Guid>{kFirst});
    }
    EXPECT_EQ(count_logged(kDropped), 2u) << "the moved-from ones close nothing";
    EXPECT_TRUE(snap().sublayers.empty());
}

}  // namespace
}  // namespace guards_test
