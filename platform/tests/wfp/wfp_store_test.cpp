// The model's state file across builds, boots and damage: a file this
// build cannot read is set aside, with a report, and filtering goes on; one
// of an earlier boot stands for nothing, whatever else it holds.

#include "wfp_fixture.hpp"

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

}  // namespace
}  // namespace wfp_test
