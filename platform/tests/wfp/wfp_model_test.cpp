// The platform rules the model keeps: keys and statuses, transactions,
// session lifetimes across processes and boots, weights and arbitration.

#include "wfp_fixture.hpp"

#include "platform/ip_helper.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace wfp_test {
namespace {

// Drives the filtering model through real Engine sessions on the fixture's temporary host root and
// checks the returned statuses and the committed state that snap() reads back. The helpers build
// records with one varied part, and a sublayer must be added before a filter can name it. State is
// shared through the file wfp/state.json under root_, which some tests block or rewrite, and
// through one write lock, which tests contend for from other sessions and from held child
// processes. A snapshot shows committed objects only, so assertions about a change follow its
// commit, its abort or the end of its session.
constexpr pw::Guid kSub = pw::Guid::from_ascii("TESTSUBLAYER0001");
constexpr pw::Guid kSub2 = pw::Guid::from_ascii("TESTSUBLAYER0002");
constexpr pw::Guid kKey = pw::Guid::from_ascii("TESTFILTERKEY001");

// The default weight matters only to the arbitration test, which passes its own; elsewhere any
// accepted value does.
pw::SubLayer sublayer(const pw::Guid& key, uint16_t weight = 0x100) { return {key, "test sublayer", "", 0, weight}; }

// Leaving `weight` empty lets the engine weigh the filter, and the default zero key lets it choose
// the key, so repeated calls do not collide. Tests that delete a filter or look for a leaked one
// pass a fixed key instead.
pw::Filter filter(const pw::Guid& sub, pw::Action action, std::optional<uint8_t> weight,
                  std::vector<pw::Condition> conds = {}, const pw::Guid& layer = pw::layers::connect_v4,
                  const pw::Guid& key = {}) {
    pw::Filter f;
    f.key = key;
    f.name = "test filter";
    f.layer = layer;
    f.sublayer = sub;
    f.weight = weight;
    f.conditions = std::move(conds);
    f.action = action;
    return f;
}

pw::Condition remote(uint32_t addr, uint32_t mask) {
    return {pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::addr_mask(addr, mask)};
}

// The session is moved out to the caller, so the caller's scope decides when it closes. `wait_ms`
// bounds how long its writes wait for a lock another session holds. Sessions are dynamic unless
// `flags` is 0, which tests pass when objects have to outlive the session.
pw::Engine open_engine(uint32_t flags = pw::kSessionFlagDynamic, uint32_t wait_ms = 0) {
    auto e = pw::Engine::open({flags, wait_ms});
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}

pw::Flow v4_flow(std::array<uint8_t, 4> addr, const pw::Guid& layer = pw::layers::connect_v4) {
    pw::Flow f;
    f.layer = layer;
    f.remote_v4 = addr;
    return f;
}

using WfpModel = TempMachine;

TEST_F(WfpModel, KeysAreUniqueAndMissingObjectsGiveTheirNotFoundStatus) {
    auto e = open_engine();
    ASSERT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    EXPECT_EQ(e.sublayer_add(sublayer(kSub)), pw::kAlreadyExists);
    ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt, {}, pw::layers::connect_v4, kKey)),
              pw::kSuccess);
    EXPECT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt, {}, pw::layers::connect_v4, kKey)),
              pw::kAlreadyExists);
    // A zero key is assigned by the engine, and so is the id.
    uint64_t id1 = 0, id2 = 0;
    ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt), &id1), pw::kSuccess);
    ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt), &id2), pw::kSuccess);
    EXPECT_NE(id1, id2);
    auto s = snap();
    ASSERT_EQ(s.filters.size(), 3u);
    // The indexes rely on the snapshot listing filters in the order they were added: 0 is the one
    // with kKey, 1 and 2 got their keys from the engine.
    EXPECT_FALSE(s.filters[1].filter.key.is_zero());
    EXPECT_NE(s.filters[1].filter.key, s.filters[2].filter.key);

    EXPECT_EQ(e.filter_add(filter(kSub2, pw::Action::block, std::nullopt)), pw::kSublayerNotFound);
    // kSub2 serves here as a key that no filter has.
    EXPECT_EQ(e.filter_delete_by_key(kSub2), pw::kFilterNotFound);
    EXPECT_EQ(e.sublayer_delete_by_key(kSub2), pw::kSublayerNotFound);
    // Three filters still name the sublayer, and it cannot go before they do.
    EXPECT_EQ(e.sublayer_delete_by_key(kSub), pw::kInUse);
    EXPECT_EQ(e.filter_delete_by_key(kKey), pw::kSuccess);
    EXPECT_EQ(e.filter_delete_by_key(kKey), pw::kFilterNotFound);
}

// Each record here is sound but for one defect, so the status points at that defect. The final
// counts then check that no refused record was stored.
TEST_F(WfpModel, RefusesMalformedRecords) {
    auto e = open_engine();
    ASSERT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    auto nameless = filter(kSub, pw::Action::block, std::nullopt);
    nameless.name.clear();
    EXPECT_EQ(e.filter_add(nameless), pw::kNullDisplayName);
    // Explicit weights run from 0 to 15, so 16 is the first one out of range.
    EXPECT_EQ(e.filter_add(filter(kSub, pw::Action::block, 16)), pw::kInvalidWeight);
    // A mask must be one unbroken run of high bits; 0xFF00FF00 has a gap after the first octet.
    EXPECT_EQ(e.filter_add(filter(kSub, pw::Action::permit, 1, {remote(0x0A000000, 0xFF00FF00)})), pw::kInvalidNetMask);
    // The mask is valid this time; what does not fit is an IPv4 condition on an IPv6 layer.
    EXPECT_EQ(e.filter_add(filter(kSub, pw::Action::permit, 1, {remote(1, 0xFFFFFFFF)}, pw::layers::connect_v6)),
              pw::kTypeMismatch);
    EXPECT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt, {}, pw::Guid::from_ascii("NOSUCHLAYER00000"))),
              pw::kLayerNotFound);
    // Texts are UTF-8 on this interface: anything else is refused, not
    // stored where no reader could take it back.
    auto bad_name = filter(kSub, pw::Action::block, std::nullopt);
    // The byte 0xff occurs nowhere in UTF-8. The cases below are sequences cut short: 0xc3 lacks
    // its second byte, and 0xe2 0x82 lacks its third.
    bad_name.name = "Corvane: \xff";
    EXPECT_EQ(e.filter_add(bad_name), pw::kErrorInvalidParameter);
    auto bad_description = filter(kSub, pw::Action::block, std::nullopt);
    bad_description.description = "\xc3";
    EXPECT_EQ(e.filter_add(bad_description), pw::kErrorInvalidParameter);
    EXPECT_EQ(e.sublayer_add({kSub2, "\xff", "", 0, 1}), pw::kErrorInvalidParameter);
    EXPECT_EQ(e.sublayer_add({kSub2, "name", "\xe2\x82", 0, 1}), pw::kErrorInvalidParameter);
    EXPECT_TRUE(snap().filters.empty());
    EXPECT_EQ(snap().sublayers.size(), 1u);
}

TEST_F(WfpModel, TransactionAppliesAllAtCommitAndNothingAtAbort) {
    auto e = open_engine();
    ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
    // The refused second begin leaves the first transaction open, and the adds below go into it.
    EXPECT_EQ(e.transaction_begin(), pw::kTxnInProgress);
    ASSERT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt)), pw::kSuccess);
    EXPECT_TRUE(snap().sublayers.empty()) << "nothing is visible before the commit";
    ASSERT_EQ(e.transaction_abort(), pw::kSuccess);
    EXPECT_TRUE(snap().sublayers.empty());
    EXPECT_EQ(e.transaction_commit(), pw::kNoTxnInProgress);

    // A failing call does not roll back the calls before it: only abort does.
    ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
    ASSERT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    // The duplicate is found although the first add is not committed yet: a transaction sees its
    // own changes.
    EXPECT_EQ(e.sublayer_add(sublayer(kSub)), pw::kAlreadyExists);
    ASSERT_EQ(e.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(snap().sublayers.size(), 1u);
}

// A transaction works on this process's own copy of the committed state:
// whatever ends it without a commit (an abort, a commit that cannot be
// written, closing the session) leaves the next one the committed state.
TEST_F(WfpModel, WhatATransactionEndedWithoutACommitDidIsGoneForTheNext) {
    // This session stays open through all rounds, so its next transaction runs in the same process
    // as the one that just ended and would meet any leftovers in that process's copy.
    auto plain = open_engine(0);
    ASSERT_EQ(plain.sublayer_add(sublayer(kSub)), pw::kSuccess);
    const auto wfp = root_ / "wfp";
    enum class End { abort, unwritable_commit, close };
    for (End end : {End::abort, End::unwritable_commit, End::close}) {
        SCOPED_TRACE(static_cast<int>(end));
        {
            auto e = open_engine(0);
            ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
            // Both changes are traps for a leak: a leftover kSub2 would make the later add return
            // kAlreadyExists, and a leftover filter would make deleting kSub return kInUse.
            ASSERT_EQ(e.sublayer_add(sublayer(kSub2)), pw::kSuccess);
            ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt)), pw::kSuccess);
            if (end == End::unwritable_commit) {
                // The committed file is moved aside and a directory that is not empty takes its
                // path, so the new state cannot be put there. The file has to be back before the
                // checks below, which read it.
                std::filesystem::rename(wfp / "state.json", wfp / "committed");
                std::filesystem::create_directories(wfp / "state.json" / "in the way");
                EXPECT_EQ(e.transaction_commit(), pw::kErrorWriteFault);
                std::filesystem::remove_all(wfp / "state.json");
                std::filesystem::rename(wfp / "committed", wfp / "state.json");
            }
            // A failed commit leaves the transaction open, so it still needs its abort. In the
            // close case the end of the scope does the work.
            if (end != End::close) {
                EXPECT_EQ(e.transaction_abort(), pw::kSuccess);
            }
        }
        ASSERT_EQ(plain.transaction_begin(), pw::kSuccess);
        EXPECT_EQ(plain.sublayer_add(sublayer(kSub2)), pw::kSuccess) << "the aborted sublayer is not there";
        EXPECT_EQ(plain.sublayer_delete_by_key(kSub), pw::kSuccess) << "no filter of the aborted one holds it";
        // Aborting keeps kSub and drops kSub2, so every round starts from the same committed
        // state.
        ASSERT_EQ(plain.transaction_abort(), pw::kSuccess);
        EXPECT_EQ(snap().sublayers.size(), 1u);
        EXPECT_TRUE(snap().filters.empty());
    }
}

// A commit that cannot be written fails whole and leaves no half-made
// state file behind for the next commit to trip over.
TEST_F(WfpModel, AnUnwritableCommitFailsAndLeavesNoTemporaryFile) {
    auto e = open_engine();
    const auto wfp = root_ / "wfp";
    ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
    ASSERT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    // Nothing has been committed yet, so the path is free for a directory. It must be removed
    // again before the snapshot, which reads that path.
    std::filesystem::create_directories(wfp / "state.json" / "in the way");
    EXPECT_EQ(e.transaction_commit(), pw::kErrorWriteFault);
    EXPECT_FALSE(std::filesystem::exists(wfp / "state.json.tmp"));
    EXPECT_EQ(e.transaction_abort(), pw::kSuccess);
    std::filesystem::remove_all(wfp / "state.json");
    EXPECT_TRUE(snap().sublayers.empty());
}

// However a call leaves its transaction (here by an exception midway, as an
// allocation or a render may throw), the transaction ends with it: the next
// one of this process and of another begins at once, and what the call had
// already changed in place is not in it.
TEST_F(WfpModel, ACallThatThrowsMidwayEndsItsTransaction) {
    using pw::testing::Call;
    // A lock left behind by the thrown call then shows up as a timeout after 300 ms instead of a
    // long wait.
    constexpr uint32_t kShortWaitMs = 300;
    auto plain = open_engine(0);
    ASSERT_EQ(plain.sublayer_add(sublayer(kSub)), pw::kSuccess);
    // The fixed key makes a leak visible: had the thrown call's filter stayed, adding it again
    // would return kAlreadyExists.
    const auto keyed = filter(kSub, pw::Action::block, std::nullopt, {}, pw::layers::connect_v4, kKey);
    struct Case {
        const char* name;
        Call throwing;
        bool in_transaction;
    };
    // The cases differ in what is open when the exception comes: only the call's own write, a
    // transaction with an earlier change in it, or a transaction whose changes are complete and
    // being committed.
    for (const Case& c : {Case{"an add on its own", Call::filter_add, false},
                          Case{"an add inside a transaction", Call::filter_add, true},
                          Case{"a commit", Call::transaction_commit, true}}) {
        SCOPED_TRACE(c.name);
        auto e = open_engine(0, kShortWaitMs);
        // Arms the first call of that kind. The injection is spent once it has thrown, so the same
        // add by the next session goes through.
        pw::testing::throw_midway(c.throwing, 1);
        if (c.in_transaction) {
            ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
            ASSERT_EQ(e.sublayer_add(sublayer(kSub2)), pw::kSuccess);
        }
        if (c.throwing == Call::filter_add) {
            EXPECT_THROW((void)e.filter_add(keyed), std::runtime_error);
            if (c.in_transaction) {
                // The exception ended the whole transaction, not just the add, so the sublayer
                // added before it is gone too and there is nothing to commit.
                EXPECT_EQ(e.transaction_commit(), pw::kNoTxnInProgress);
            }
        } else {
            ASSERT_EQ(e.filter_add(keyed), pw::kSuccess);
            EXPECT_THROW((void)e.transaction_commit(), std::runtime_error);
        }

        // `e` is still open at this point, so the lock must have been freed by the throw and not
        // by a close.
        auto next = open_engine(0, kShortWaitMs);
        ASSERT_EQ(next.transaction_begin(), pw::kSuccess);
        EXPECT_EQ(next.filter_add(keyed), pw::kSuccess) << "the thrown call's filter is not kept";
        EXPECT_EQ(next.sublayer_add(sublayer(kSub2)), pw::kSuccess);
        // The abort must come before the child starts, or this session would hold the lock the
        // child is to take.
        ASSERT_EQ(next.transaction_abort(), pw::kSuccess);
        // The function runs in the child process, and ready() passes on whether it returned true.
        HeldChild other([] {
            auto opened = pw::Engine::open({0, kShortWaitMs});
            return opened && opened->transaction_begin() == pw::kSuccess && opened->transaction_abort() == pw::kSuccess;
        });
        EXPECT_TRUE(other.ready()) << "another process's transaction begins";
        EXPECT_EQ(e.transaction_begin(), pw::kSuccess) << "and so does the same session's";
        ASSERT_EQ(e.transaction_abort(), pw::kSuccess);
    }
    EXPECT_EQ(snap().sublayers.size(), 1u);
    EXPECT_TRUE(snap().filters.empty());
}

TEST_F(WfpModel, ClosingASessionDiscardsItsOpenTransaction) {
    {
        // The session is not dynamic, so the sublayer's absence afterwards comes from the
        // discarded transaction and not from the session's lifetime.
        auto e = open_engine(0);
        ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
        ASSERT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    }
    EXPECT_TRUE(snap().sublayers.empty());
    // ...and frees the write lock for the next one.
    auto e = open_engine(0, 100);
    EXPECT_EQ(e.transaction_begin(), pw::kSuccess);
}

TEST_F(WfpModel, OneWriteTransactionAtATimeAcrossProcesses) {
    HeldChild holder([] {
        // Static, so that the session and its lock outlast the function; a local engine would
        // close on return and let the transaction go.
        static std::optional<pw::Engine> e;
        auto opened = pw::Engine::open({0, 0});
        if (!opened) return false;
        e = std::move(*opened);
        return e->transaction_begin() == pw::kSuccess;
    });
    ASSERT_TRUE(holder.ready());
    auto e = open_engine(pw::kSessionFlagDynamic, 150);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(e.transaction_begin(), pw::kTimeout);
    // The wait asked for is 150 ms; two seconds leaves room for a slow machine and still catches a
    // wait that ignores the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Outside a transaction a call is a write of its own and waits too.
    EXPECT_EQ(e.sublayer_add(sublayer(kSub)), pw::kTimeout);
    holder.kill();
    // The kill gives the holder no chance to abort, so its lock has to be freed by the death of
    // the process alone.
    EXPECT_EQ(e.transaction_begin(), pw::kSuccess);
}

TEST_F(WfpModel, DynamicObjectsEndWithTheirSessionPlainOnesStay) {
    auto dyn = open_engine(pw::kSessionFlagDynamic);
    auto plain = open_engine(0);
    ASSERT_EQ(dyn.sublayer_add(sublayer(kSub)), pw::kSuccess);
    ASSERT_EQ(dyn.filter_add(filter(kSub, pw::Action::block, std::nullopt)), pw::kSuccess);
    ASSERT_EQ(plain.sublayer_add(sublayer(kSub2)), pw::kSuccess);
    // A plain filter must not outlive a dynamic sublayer.
    EXPECT_EQ(plain.filter_add(filter(kSub, pw::Action::block, std::nullopt)), pw::kLifetimeMismatch);
    ASSERT_EQ(plain.filter_add(filter(kSub2, pw::Action::block, std::nullopt)), pw::kSuccess);
    auto before = snap();
    ASSERT_EQ(before.sublayers.size(), 2u);
    // Sublayers come in the order they were added, whichever session added them: kSub first, then
    // kSub2.
    EXPECT_TRUE(before.sublayers[0].owner.dynamic);
    EXPECT_FALSE(before.sublayers[1].owner.dynamic);

    EXPECT_EQ(dyn.close(), pw::kSuccess);
    EXPECT_EQ(plain.close(), pw::kSuccess);
    auto after = snap();
    ASSERT_EQ(after.sublayers.size(), 1u);
    EXPECT_EQ(after.sublayers[0].sublayer.key, kSub2);
    EXPECT_EQ(after.filters.size(), 1u);
    // The key of a gone object is free again.
    auto again = open_engine();
    EXPECT_EQ(again.sublayer_add(sublayer(kSub)), pw::kSuccess);
}

TEST_F(WfpModel, KilledOwnerTakesItsDynamicObjectsPlainOnesSurvive) {
    HeldChild owner([] {
        // Only the dynamic session must live until the kill. The plain one is a local that closes
        // when the function returns, and its objects stay regardless.
        static std::optional<pw::Engine> dyn;
        auto d = pw::Engine::open({pw::kSessionFlagDynamic, 0});
        auto p = pw::Engine::open({0, 0});
        if (!d || !p) return false;
        dyn = std::move(*d);
        return dyn->sublayer_add(sublayer(kSub)) == pw::kSuccess &&
               dyn->filter_add(filter(kSub, pw::Action::block, std::nullopt)) == pw::kSuccess &&
               p->sublayer_add(sublayer(kSub2)) == pw::kSuccess &&
               p->filter_add(filter(kSub2, pw::Action::block, std::nullopt)) == pw::kSuccess;
    });
    ASSERT_TRUE(owner.ready());
    EXPECT_EQ(snap().sublayers.size(), 2u);
    owner.kill();  // SIGKILL: no destructor, no close
    // No write has happened since the kill, so reading alone must leave out what a dead owner
    // held.
    auto s = snap();
    ASSERT_EQ(s.sublayers.size(), 1u);
    EXPECT_EQ(s.sublayers[0].sublayer.key, kSub2);
    EXPECT_EQ(s.filters.size(), 1u);
}

TEST_F(WfpModel, NothingSurvivesAReboot) {
    {
        auto plain = open_engine(0);
        ASSERT_EQ(plain.sublayer_add(sublayer(kSub2)), pw::kSuccess);
    }
    // Shows that the sublayer outlived its session, so its absence at the end can only come from
    // the changed boot id.
    ASSERT_EQ(snap().sublayers.size(), 1u);
    // The state as an earlier boot of the machine left it.
    auto path = root_ / "wfp" / "state.json";
    std::ifstream in(path);
    auto j = nlohmann::json::parse(in);
    in.close();
    j["boot_id"] = "00000000-0000-0000-0000-000000000000";
    // The stream is a temporary, closed at the end of this statement, so the snapshot below reads
    // the complete file.
    std::ofstream(path) << j.dump();
    EXPECT_TRUE(snap().sublayers.empty());
}

TEST_F(WfpModel, ArbitrationBySublayerAndWeight) {
    auto e = open_engine();
    // The two weights are far apart so that the second case means something: a permit in the
    // heaviest sublayer still does not override a block in the lightest.
    ASSERT_EQ(e.sublayer_add(sublayer(kSub, 0xFFFF)), pw::kSuccess);
    ASSERT_EQ(e.sublayer_add(sublayer(kSub2, 0x0001)), pw::kSuccess);
    // Sublayer 1: block everything (engine weight) but permit 10/8 (weight 0).
    ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::block, std::nullopt)), pw::kSuccess);
    ASSERT_EQ(e.filter_add(filter(kSub, pw::Action::permit, 0, {remote(0x0A000000, 0xFF000000)})), pw::kSuccess);
    // Sublayer 2: blocks 10.1/16 even though sublayer 1 permits it.
    ASSERT_EQ(e.filter_add(filter(kSub2, pw::Action::block, 3, {remote(0x0A010000, 0xFFFF0000)})), pw::kSuccess);
    ASSERT_EQ(e.filter_add(filter(kSub2, pw::Action::permit, 1, {remote(0x0A000000, 0xFF000000)})), pw::kSuccess);

    auto s = snap();
    struct Case {
        std::array<uint8_t, 4> addr;
        pw::Guid layer;
        pw::Verdict expected;
    } cases[] = {
        {{10, 2, 0, 1}, pw::layers::connect_v4, pw::Verdict::permit},  // explicit weight beats the engine's
        {{10, 1, 0, 1}, pw::layers::connect_v4, pw::Verdict::block},   // a block in any sublayer wins
        {{8, 8, 8, 8}, pw::layers::connect_v4, pw::Verdict::block},
        {{8, 8, 8, 8}, pw::layers::accept_v4, pw::Verdict::permit},  // no filter on that layer: no match permits
    };
    for (const auto& c : cases) {
        auto d = pw::decide(s, v4_flow(c.addr, c.layer));
        EXPECT_EQ(d.verdict, c.expected) << int(c.addr[0]) << "." << int(c.addr[1]);
    }
}

TEST_F(WfpModel, InjectedFailureAndHook) {
    // Declared before the session so that it outlives it; the hook holds a reference to it.
    std::vector<pw::testing::Call> calls;
    pw::testing::set_call_hook([&](pw::testing::Call c) { calls.push_back(c); });
    // Picks the second sublayer_add from here on and the status it returns.
    pw::testing::fail_call(pw::testing::Call::sublayer_add, 2, 0x80320001);
    auto e = open_engine();
    EXPECT_EQ(e.sublayer_add(sublayer(kSub)), pw::kSuccess);
    EXPECT_EQ(e.sublayer_add(sublayer(kSub2)), 0x80320001u);
    // The same key is accepted now, so the failure applied once and the failed add stored nothing.
    EXPECT_EQ(e.sublayer_add(sublayer(kSub2)), pw::kSuccess);
    // The injected failure counts as a call as well: the hook sees calls whatever their result.
    EXPECT_EQ(calls.size(), 4u);  // open and three adds
    EXPECT_EQ(calls.front(), pw::testing::Call::engine_open);
}

TEST_F(WfpModel, AppIdOfAProgram) {
    auto id = pw::app_id_from_file_name("/bin/sh");
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(pw::app_id_from_file_name("/no/such/program").error(), pw::kErrorFileNotFound);
}

TEST(IpHelper, AliasToLuid) {
    auto lo = platform::ip_helper::convert_interface_alias_to_luid("lo");
    ASSERT_TRUE(lo.has_value());
    // On Linux the loopback interface has index 1 in its namespace, which makes the expected value
    // known beforehand.
    EXPECT_EQ(*lo, platform::ip_helper::luid_from_index(1));
    // An empty name, a well-formed one that no interface has, and one of 17 characters, beyond the
    // 15 that Linux allows, all give the same status.
    for (const char* alias : {"", "corvane-none0", "0123456789abcdefg"})
        EXPECT_EQ(platform::ip_helper::convert_interface_alias_to_luid(alias).error(),
                  platform::ip_helper::kAliasNotFound)
            << alias;
}

TEST(WfpGuid, TextAndAsciiForms) {
    EXPECT_EQ(pw::layers::connect_v4.text(), "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}");
    EXPECT_EQ(pw::Guid::from_ascii("VDNZNPSKCorvane!").ascii(), "VDNZNPSKCorvane!");
    // The first member is little-endian: the characters are the bytes.
    EXPECT_EQ(pw::Guid::from_ascii("VDNZNPSKCorvane!").text().substr(0, 9), "{5A4E4456");
}

}  // namespace
}  // namespace wfp_test
