// The model's state file across builds, boots and damage: a file this
// build cannot read is set aside, with a report, and filtering goes on; one
// of an earlier boot stands for nothing, whatever else it holds.

#include "wfp_fixture.hpp"

#include "support/other_user.hpp"

#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace wfp_test {
namespace {

constexpr pw::Guid kRecordedSub = pw::Guid::from_ascii("TESTSUBLAYER0001");
constexpr pw::Guid kOldBridgeKey = pw::Guid::from_ascii("VDNZNPSKCorvane#");
constexpr const char* kEarlierBoot = "00000000-0000-0000-0000-000000000000";
constexpr const char* kSetAsidePrefix = "state.json.unreadable-";

std::string this_boot() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string key_hex(const pw::Guid& g) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : g.bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The layout of the build before the compact one: an object per filter.
std::string object_layout(const std::string& boot) {
    const nlohmann::json owner{{"session", "0123456789abcdef"}, {"dynamic", false}, {"pid", 4321}};
    const nlohmann::json j{{"boot_id", boot},
                           {"next_filter_id", 2},
                           {"sublayers",
                            {{{"key", key_hex(kOldBridgeKey)},
                              {"name", "Corvane Kill Switch"},
                              {"description", ""},
                              {"flags", 0},
                              {"weight", 65535},
                              {"owner", owner}}}},
                           {"filters",
                            {{{"key", key_hex(pw::Guid::from_ascii("VDNZNPTKBridg\0\0\0"))},
                              {"id", 1},
                              {"name", "Corvane: Block All IPv4 Out"},
                              {"description", ""},
                              {"flags", 0},
                              {"layer", key_hex(pw::layers::connect_v4)},
                              {"sublayer", key_hex(kOldBridgeKey)},
                              {"weight", nullptr},
                              {"effective_weight", 0},
                              {"conditions", nlohmann::json::array()},
                              {"action", 0x1001},
                              {"owner", owner}}}}};
    return j.dump();
}

class WfpStateFile : public TempMachine {
protected:
    void SetUp() override {
        TempMachine::SetUp();
        pw::set_report_sink([this](std::string_view text) { reports_.emplace_back(text); });
    }
    void TearDown() override {
        pw::set_report_sink(nullptr);
        TempMachine::TearDown();
    }

    std::filesystem::path state_path() const { return root_ / "wfp" / "state.json"; }
    std::vector<std::filesystem::path> set_aside() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(root_ / "wfp"))
            if (e.path().filename().string().starts_with(kSetAsidePrefix)) out.push_back(e.path());
        return out;
    }
    // What this build writes, a plain sublayer in it.
    std::string current_file() {
        auto plain = pw::Engine::open({0, 0});
        EXPECT_TRUE(plain.has_value());
        EXPECT_EQ(plain->sublayer_add({kRecordedSub, "plain", "", 0, 1}), pw::kSuccess);
        return file_text(state_path());
    }

    std::vector<std::string> reports_;
};

TEST_F(WfpStateFile, AFileThisBuildCannotReadIsSetAsideAndOneOfAnEarlierBootStandsForNothing) {
    const std::string current = current_file();
    const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto j = nlohmann::json::parse(current);
        edit(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        bool set_aside;
    };
    const Case cases[] = {
        {"the compact layout before the version, this boot", edited([](auto& j) {
             j.erase("version");
             j.erase("kept");
         }),
         true},
        {"the object layout, this boot", object_layout(this_boot()), true},
        {"a later build's version", edited([](auto& j) { j["version"] = 4; }), true},
        {"cut short", current.substr(0, current.size() / 2), true},
        {"not JSON", std::string("\0\x01{", 3), true},
        {"a session id that is no id", edited([](auto& j) { j["sublayers"][0]["owner"][0] = "../../x"; }), true},
        {"the object layout, an earlier boot", object_layout(kEarlierBoot), false},
        {"this layout, an earlier boot", edited([](auto& j) { j["boot_id"] = kEarlierBoot; }), false},
        {"cut short after an earlier boot's id",
         [&] {
             std::string t = current;
             const auto at = t.find(this_boot());
             t.replace(at, this_boot().size(), kEarlierBoot);
             return t.substr(0, at + std::string(kEarlierBoot).size() + 20);
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t aside_before = set_aside().size();
        const size_t reports_before = reports_.size();
        { std::ofstream(state_path(), std::ios::binary | std::ios::trunc) << c.text; }

        // A reader answers what it can and leaves the file to the next writer.
        auto read = pw::snapshot();
        EXPECT_EQ(read.has_value(), !c.set_aside);
        if (read) {
            EXPECT_TRUE(read->sublayers.empty());
        }
        EXPECT_EQ(file_text(state_path()), c.text);

        {
            auto e = pw::Engine::open({pw::kSessionFlagDynamic, 0});
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->sublayer_add({kRecordedSub, "dynamic", "", 0, 1}), pw::kSuccess);
            EXPECT_EQ(snap().sublayers.size(), 1u);
        }
        const auto aside = set_aside();
        ASSERT_EQ(aside.size(), aside_before + (c.set_aside ? 1 : 0));
        ASSERT_EQ(reports_.size(), reports_before + (c.set_aside ? 1 : 0));
        if (c.set_aside) {
            // The one just moved: never over one moved before, and whole.
            const auto moved = std::find_if(aside.begin(), aside.end(), [&](const std::filesystem::path& p) {
                return reports_.back().find("moved to " + p.string() + ",") != std::string::npos;
            });
            ASSERT_NE(moved, aside.end()) << reports_.back();
            EXPECT_EQ(file_text(*moved), c.text);
            EXPECT_NE(reports_.back().find("could not be read"), std::string::npos) << reports_.back();
        }
        EXPECT_TRUE(snap().sublayers.empty()) << "the dynamic sublayer ended with its session";
    }
}

// The model's lock files against another local user: a process of nobody's
// that holds a lock on every file it can open keeps no write transaction
// from committing and no ended session's objects in force, whether the
// files are this build's or an earlier build left them open to others; and
// nobody, who may not open them, still reads a live session's objects.
class OtherUsersLocks : public TempMachine, public ::testing::WithParamInterface<bool> {
protected:
    static std::string sublayer_keys(const pw::Snapshot& s) {
        std::string keys;
        for (const auto& l : s.sublayers) keys += l.sublayer.key.text() + " ";
        return keys;
    }
};

TEST_P(OtherUsersLocks, HoldUpNoTransactionAndKeepNoEndedSessionAlive) {
    constexpr pw::Guid kLive = pw::Guid::from_ascii("TESTLIVESESSION1");
    constexpr pw::Guid kEnded = pw::Guid::from_ascii("TESTENDEDSESSION");
    constexpr pw::Guid kAfter = pw::Guid::from_ascii("TESTCOMMITAFTER1");
    constexpr uint32_t kWaitMs = 2000;
    const bool left_open = GetParam();
    // Every user reaches the machine's host root, as they reach this one.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const auto sessions = root_ / "wfp" / "sessions";
    auto session_files = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(sessions))
            names.insert(std::filesystem::relative(e.path(), root_).string());
        return names;
    };
    auto live = pw::Engine::open({pw::kSessionFlagDynamic, kWaitMs});
    ASSERT_TRUE(live.has_value());
    ASSERT_EQ(live->sublayer_add({kLive, "live", "", 0, 1}), pw::kSuccess);
    const auto live_files = session_files();
    HeldChild ended([&] {
        static std::optional<pw::Engine> e;
        auto opened = pw::Engine::open({pw::kSessionFlagDynamic, kWaitMs});
        if (!opened) return false;
        e = std::move(*opened);
        return e->sublayer_add({kEnded, "ended", "", 0, 1}) == pw::kSuccess;
    });
    ASSERT_TRUE(ended.ready());
    std::set<std::string> ended_files = session_files();
    for (const auto& name : live_files) ended_files.erase(name);
    ASSERT_EQ(live_files.size(), 1u);
    ASSERT_EQ(ended_files.size(), 1u);
    const std::string ended_lock = *ended_files.begin();
    const std::vector<std::string> locks = {"wfp/txn.lock", *live_files.begin(), ended_lock};
    if (left_open) {
        for (const auto& name : locks) ASSERT_EQ(::chmod((root_ / name).c_str(), 0644), 0) << name;
    }

    // Nobody opens every file it can while the sessions live, and locks the
    // ended one's as soon as its holder is gone.
    test_support::OtherUserLocks other(root_);
    ASSERT_TRUE(other.ready());
    ASSERT_EQ(other.held().count("wfp/txn.lock"), left_open ? 1u : 0u);
    ended.kill();
    ASSERT_TRUE(other.try_again());
    ASSERT_EQ(other.held().count(ended_lock), left_open ? 1u : 0u);

    const std::string expected = kLive.text() + " ";
    EXPECT_EQ(sublayer_keys(snap()), expected);
    EXPECT_EQ(test_support::as_nobody([] {
                  auto s = pw::snapshot();
                  return s ? sublayer_keys(*s) : s.error();
              }),
              expected);
    auto plain = pw::Engine::open({0, kWaitMs});
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->transaction_begin(), pw::kSuccess);
    ASSERT_EQ(plain->sublayer_add({kAfter, "after", "", 0, 1}), pw::kSuccess);
    EXPECT_EQ(plain->transaction_commit(), pw::kSuccess);
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / "wfp" / "txn.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, OtherUsersLocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LeftOpenByAnEarlierBuild" : "OfThisBuild"; });

}  // namespace
}  // namespace wfp_test
