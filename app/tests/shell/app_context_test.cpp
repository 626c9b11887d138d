// The shell's settings come from the embedded configuration document.

#include "shell/app_context.hpp"
#include "corvane_core/app_config_document.hpp"
#include "shell/app_icons.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace shell = corvane_lib::shell;
using nlohmann::json;

namespace {

TEST(AppContext, TheEmbeddedDocumentSetsTheWindowTrayAndPolicy) {
    auto context = shell::build_app_context();
    // Stops here on failure, since everything below reads through context.
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->identifier, "com.corvane.app");
    const auto& w = context->window;
    EXPECT_EQ(w.title, "Corvane");
    EXPECT_EQ(w.width, 420);
    EXPECT_EQ(w.height, 680);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.shadow);
    EXPECT_EQ(context->tray_id, "main");
    EXPECT_EQ(context->tray_tooltip, "Corvane");
    // Compared as a whole, so any source added to or dropped from the policy has to be changed
    // here as well.
    EXPECT_EQ(context->csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
              "connect-src 'self' https:; font-src 'self' data:; object-src 'none'; base-uri 'self'; form-action "
              "'self'");
    // The window icon is a PNG.
    EXPECT_EQ(context->window_icon.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Each row spoils one member of the embedded document and expects the text that names it. A height
// of 0 is refused with the same text as a wrong type. A tray icon given as a plain string is
// reported by the id it cannot have. With all of app gone, the missing window is what gets
// reported, ahead of the tray and the policy.
TEST(AppContext, ADocumentWithoutWhatTheShellNeedsIsRefused) {
    const json good = json::parse(corvane_core::resources::kAppConfigDocument);
    struct Case {
        const char* pointer;
        json value;  // null: the member is removed
        const char* error;
    };
    const Case cases[] = {
        {"/identifier", nullptr, "the configuration has no \"identifier\""},
        {"/app/windows/0/width", "420", "window: \"width\" has the wrong type"},
        {"/app/windows/0/height", 0, "window: \"height\" has the wrong type"},
        {"/app/windows/0/resizable", nullptr, "window has no \"resizable\""},
        {"/app/windows", json::array(), "the configuration needs one window"},
        {"/app/trayIcon", "main", "trayIcon has no \"id\""},
        {"/app/security/csp", nullptr, "security has no \"csp\""},
        {"/app", nullptr, "the configuration needs one window"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so a document has one defect and the expected error can come
        // from nothing else.
        json doc = good;
        const json::json_pointer at(c.pointer);
        // Null marks a removal, so a row cannot test a member whose value is null. Erasing goes by
        // name in the parent, so such a pointer has to end in an object member; a list index would
        // make erase throw.
        if (c.value.is_null())
            doc[at.parent_pointer()].erase(at.back());
        else
            doc[at] = c.value;
        // The front end and the icon are the real ones, which leaves the document as the only
        // cause of a refusal.
        auto context = shell::build_app_context(doc.dump(), shell::frontend_files(), shell::window_icon_png());
        ASSERT_FALSE(context) << c.pointer;
        EXPECT_EQ(context.error(), c.error) << c.pointer;
    }
    // Valid JSON of the wrong shape; only the refusal is checked, not its text.
    EXPECT_FALSE(shell::build_app_context("[]", shell::frontend_files(), shell::window_icon_png()));
    // Here the document is good and one of the two other inputs is empty in turn, so each error
    // belongs to that input.
    EXPECT_EQ(shell::build_app_context(good.dump(), {}, shell::window_icon_png()).error(),
              "the embedded front end has no index.html");
    EXPECT_EQ(shell::build_app_context(good.dump(), shell::frontend_files(), {}).error(),
              "the window icon is not embedded");
}

}  // namespace
