// The embedded configuration document: the version every command reads and
// the window and tray values the shell is built from.

#include "api_manager/app_config.hpp"
#include "corvane_core/app_config_document.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(EmbeddedConfig, VersionAndWindow) {
    EXPECT_EQ(corvane_core::app_version(), "1.0.4");
    // ordered_json keeps the members as they stand in the document. Plain json would sort them by
    // name, and the comparison of keys below, which checks their order too, would fail.
    const auto document = nlohmann::ordered_json::parse(corvane_core::resources::kAppConfigDocument);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"productName", "version", "identifier", "build", "app", "bundle"}));
    EXPECT_EQ(document["identifier"], "com.corvane.app");
    // at(0) throws when the list of windows is empty, so the test fails there instead of reading a
    // missing element.
    const auto& window = document["app"]["windows"].at(0);
    EXPECT_EQ(window["width"], 420);
    EXPECT_EQ(window["height"], 680);
    EXPECT_EQ(window["visible"], false);
    EXPECT_EQ(window["resizable"], false);
    EXPECT_EQ(document["app"]["trayIcon"]["id"], "main");
    EXPECT_EQ(document["app"]["trayIcon"]["tooltip"], "Corvane");
    EXPECT_TRUE(document["app"]["security"]["csp"].get<std::string>().starts_with("default-src 'self'; script-src"));
    // A version that is a number and not a string is not converted: 7 gives the fallback "0.0.0",
    // not "7".
    EXPECT_EQ(corvane_core::version_from_config_document(R"({"version":7})"), "0.0.0");
}

}  // namespace
