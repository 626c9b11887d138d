// Quit from the tray against the fake service on the real pipe: the one
// Disconnect, its three outcomes in the log, and the cancel file.

#include "lib/quit.hpp"

#include "fakes/service/fake_service.hpp"
#include "support/app_fixture.hpp"

#include <fstream>

using namespace app_test;

namespace {

class Quit : public AppTest {
protected:
    // The quit's own lines as "LEVEL message", without the pipe client's.
    std::vector<std::string> quit_lines() const {
        std::vector<std::string> out;
        for (std::string line : log.lines()) {
            const auto target = line.find(" corvane_lib] ");
            if (target == std::string::npos) continue;
            if (line.ends_with('\n')) line.pop_back();
            const auto level_end = line.find_last_not_of(' ', target);
            const auto level_start = line.rfind(' ', level_end) + 1;
            out.push_back(line.substr(level_start, level_end + 1 - level_start) + " " +
                          line.substr(target + std::string_view(" corvane_lib] ").size()));
        }
        return out;
    }
    std::string cancel_file_content() const {
        std::ifstream in(service_root.cancel_file());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(Quit, AnyAnswerCountsAsDisconnected) {
    fake_service::FakeService service;
    for (const char* reply : {R"({"success":true,"status":null,"error":null})",
                              R"({"success":false,"status":null,"error":"VPN is busy"})"}) {
        service.on("Disconnect", {fake_service::Reply::json(reply)});
        corvane_lib::quit_from_tray(context().service);
    }
    EXPECT_EQ(service.types(), (std::vector<std::string>{"Disconnect", "Disconnect"}));
    const std::vector<std::string> once = {"INFO Quit from tray menu", "INFO VPN disconnected via service"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(quit_lines(), twice);
    EXPECT_EQ(cancel_file_content(), "cancel");
}

TEST_F(Quit, NoServiceIsAWarningWithTheErrorText) {
    corvane_lib::quit_from_tray(context().service);
    auto lines = quit_lines();
    ASSERT_EQ(lines.size(), 2u) << log.all();
    EXPECT_EQ(lines[0], "INFO Quit from tray menu");
    EXPECT_TRUE(
        lines[1].starts_with("WARN Failed to disconnect via service: Service error: Cannot connect to Corvane "
                             "service (is it running?): "))
        << lines[1];
}

TEST_F(Quit, ASilentServiceIsAbandonedAtTheDeadline) {
    fake_service::FakeService service;
    service.on("Disconnect", {fake_service::Reply::silent()});
    corvane_lib::quit_from_tray(context().service, std::chrono::milliseconds(300));
    EXPECT_EQ(quit_lines(), (std::vector<std::string>{"INFO Quit from tray menu", "WARN VPN disconnect timed out"}));
    // The request is given up, not left open: a service that got it sees the
    // client go. (On a loaded machine the deadline may come before the
    // connection is made; then nothing was left open either.)
    if (!service.requests().empty()) {
        EXPECT_TRUE(service.wait_for_hangups(1, kWaitLimit));
    }
}

}  // namespace
