// The pipe client against a fake service on a real socket under a
// temporary host root: the answer shapes, the open attempts, the server
// check, the exact request bytes and the time limit.

#include "../support/async_test.hpp"
#include "../support/host_root.hpp"
#include "fakes/service/fake_service.hpp"
#include "vpn/blocking_pool.hpp"
#include "vpn/service_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

namespace ipc = corvane_common::ipc;
using corvane_core::CoreError;
using corvane_core::vpn::ServiceClient;
using corvane_core::vpn::ServiceClientOptions;
using corvane_core::vpn::ServiceCommand;
using corvane_core::vpn::ServiceResponse;
using fake_service::FakeService;
using fake_service::Reply;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr auto kEventLimit = 30s;

class PipeClientTest : public ::testing::Test {
protected:
    PipeClientTest() { root.write_token(kToken); }

    ServiceClient client(ServiceClientOptions options = {}) {
        options.expected_server_uid = ::geteuid();
        return ServiceClient(corvane_core::vpn::blocking_executor(), std::move(options));
    }

    std::expected<ServiceResponse, CoreError> send(ServiceCommand command, ServiceClientOptions options = {}) {
        auto c = client(std::move(options));
        return rt.run(c.send_with_timeout(std::move(command)));
    }

    static std::string error_text(const std::expected<ServiceResponse, CoreError>& result) {
        return result ? std::string("<success>") : result.error().fmt();
    }

    std::vector<std::string> attempt_warnings() const {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.starts_with("Pipe connect attempt ")) out.push_back(m);
        return out;
    }

    core_test::ShortHostRoot root;
    core_test::LogCapture log;
    core_test::Runtime rt;
};

TEST_F(PipeClientTest, AnswerShapes) {
    const std::string status =
        R"({"success":true,"status":{"state":"connected","protocol":"xray","connected_since":null,)"
        R"("error_message":null,"bytes_in":5,"kill_switch_active":true}})";
    const std::string whole = fake_service::frame(status);
    // Exactly the largest payload the client takes.
    std::string largest = R"({"success":false,"error":")";
    largest += std::string(ipc::MAX_MESSAGE_SIZE - largest.size() - 2, 'e') + "\"}";

    const struct {
        const char* name;
        Reply reply;
        std::string expect;  // "ok" + what success/error read, or the error text
    } cases[] = {
        {"prefix split", Reply::raw({whole.substr(0, 2), whole.substr(2, 3), whole.substr(5)}), "ok true"},
        {"largest frame", Reply::json(largest), "ok false " + std::to_string(largest.size() - 28)},
        {"one byte too many",
         [] {
             auto r = Reply::raw({fake_service::length_prefix(ipc::MAX_MESSAGE_SIZE + 1)});
             r.hold = true;  // refused before any body is sent
             return r;
         }(),
         "Service error: Failed to decode response: Message too large: 1048577 bytes (max 1048576)"},
        {"partial then close", Reply::raw({fake_service::length_prefix(100) + R"({"success")"}),
         "Service error: Service closed connection unexpectedly"},
        {"close before anything", Reply::raw({}), "Service error: Service closed connection unexpectedly"},
        {"white space around", Reply::json(" \n{\"success\":true}\t\r\n "), "ok true"},
        {"bytes after the frame", Reply::raw({fake_service::frame(R"({"success":true})") + "garbage"}), "ok true"},
        {"unknown keys", Reply::json(R"({"success":false,"error":"nope","later":[1,{"a":null}]})"), "ok false nope"},
        {"success null status", Reply::json(R"({"success":true,"status":null,"error":null})"), "ok true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.on("GetStatus", {c.reply});
        auto result = send(ipc::command::GetStatus{});
        if (!c.expect.starts_with("ok")) {
            EXPECT_EQ(error_text(result), c.expect);
            continue;
        }
        ASSERT_TRUE(result) << result.error().fmt();
        if (result->success) {
            EXPECT_EQ(c.expect, "ok true");
        } else if (c.expect == "ok false nope") {
            EXPECT_EQ(result->error, "nope");
        } else {
            EXPECT_EQ(result->error->size(), largest.size() - 28);
        }
    }
}

TEST_F(PipeClientTest, UndecodableAnswersNameTheReadersFault) {
    const struct {
        const char* payload;
        const char* contains;
    } cases[] = {
        {R"({"success":true}x)", "trailing characters"},
        {R"({"error":"x"})", "missing field `success`"},
        {R"({"success":"yes"})", "expected a boolean"},
        {R"({"success":true,"success":true})", "duplicate field `success`"},
        {R"([true])", "struct ServiceResponse"},
        {R"({"success":true,"status":{"state":"sleeping","kill_switch_active":false}})", "variant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        FakeService service;
        service.on("Ping", {Reply::json(c.payload)});
        const auto text = error_text(send(ipc::command::Ping{}));
        EXPECT_TRUE(text.starts_with("Service error: Failed to decode response: ")) << text;
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
}

TEST_F(PipeClientTest, NoServiceMeansSixAttemptsAndTheLastError) {
    const auto started = std::chrono::steady_clock::now();
    const auto text = error_text(send(ipc::command::Ping{}));
    const std::string not_found = "The system cannot find the file specified. (os error 2)";
    EXPECT_EQ(text, "Service error: Cannot connect to Corvane service (is it running?): " + not_found);
    // Five pauses of 500 ms between the six attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i)
        expected.push_back("Pipe connect attempt " + std::to_string(i) + " failed: " + not_found);
    EXPECT_EQ(attempt_warnings(), expected);
    for (const auto& line : log.lines())
        if (line.find("Pipe connect attempt") != std::string::npos) {
            EXPECT_NE(line.find(" WARN  corvane_core::vpn::service_client] "), std::string::npos) << line;
        }
}

TEST_F(PipeClientTest, AStaleSocketFileIsRefusedNotBusy) {
    std::filesystem::create_directories(root.pipe_socket().parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, root.pipe_socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nothing listens, no one holds the name

    const auto text = error_text(send(ipc::command::GetStatus{}));
    EXPECT_TRUE(text.starts_with("Service error: Cannot connect to Corvane service (is it running?): ")) << text;
    EXPECT_TRUE(text.ends_with("(os error 111)")) << text;
    EXPECT_EQ(attempt_warnings().size(), 5u);
}

TEST_F(PipeClientTest, AServerOfAnotherUserIsNeverSentTheToken) {
    FakeService service;
    auto c = ServiceClient(corvane_core::vpn::blocking_executor(), [] {
        ServiceClientOptions o;
        o.expected_server_uid = ::geteuid() + 1;  // not who serves the fake
        return o;
    }());
    const auto result = rt.run(c.send_with_timeout(ipc::command::GetStatus{}));
    EXPECT_EQ(error_text(result),
              "Service error: Cannot connect to Corvane service (is it running?): Permission denied (os error 13)");
    EXPECT_EQ(attempt_warnings().size(), 5u);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PipeClientTest, RequestBytesAreCompactAndComplete) {
    FakeService service;
    ASSERT_TRUE(send(ipc::command::EnableKillSwitch{"", 0, "corvane-tun", {}, false}));
    ASSERT_TRUE(send(ipc::command::AddBypassRoutes{{"203.0.113.7"}, "192.168.1.1"}));
    ASSERT_TRUE(send(ipc::command::ConnectXray{"{\n  \"a\": 1\n}", "x\"y"}));
    ASSERT_TRUE(send(ipc::command::Disconnect{}));
    const std::string head = std::string(R"({"version":1,"token":")") + kToken + R"(","command":)";
    EXPECT_EQ(
        service.requests(),
        (std::vector<std::string>{
            head +
                R"({"type":"EnableKillSwitch","server_ip":"","server_port":0,"tunnel_interface":"corvane-tun","bypass_ips":[],"allow_split_tunnel":false}})",
            head + R"({"type":"AddBypassRoutes","ips":["203.0.113.7"],"gateway":"192.168.1.1"}})",
            head + R"({"type":"ConnectXray","config_json":"{\n  \"a\": 1\n}","xray_config_json":"x\"y"}})",
            head + R"({"type":"Disconnect"}})",
        }));
}

TEST_F(PipeClientTest, MissingTokenFileSendsAnEmptyToken) {
    std::filesystem::remove(root.data_dir() / "ipc_token");
    FakeService service;
    ASSERT_TRUE(send(ipc::command::Ping{}));
    EXPECT_EQ(service.requests(), std::vector<std::string>{R"({"version":1,"token":"","command":{"type":"Ping"}})"});
}

TEST_F(PipeClientTest, TimeLimitAbandonsTheRequestAndClosesThePipe) {
    FakeService service;
    service.on("ConnectWireGuard", {Reply::silent()});
    ServiceClientOptions options;
    // Long enough for the request to arrive on a loaded machine.
    options.time_limit = 2s;
    const auto result = send(ipc::command::ConnectWireGuard{"[Interface]\n"}, options);
    EXPECT_EQ(error_text(result), "Service error: Service response timed out after 75s");
    EXPECT_TRUE(service.wait_for_hangups(1, kEventLimit));
}

TEST_F(PipeClientTest, TimeLimitsFollowTheCommand) {
    using corvane_core::vpn::command_time_limit;
    EXPECT_EQ(command_time_limit(ipc::command::ConnectOpenVpn{}), 75s);
    EXPECT_EQ(command_time_limit(ipc::command::Disconnect{}), 15s);
    EXPECT_EQ(command_time_limit(ipc::command::GetStatus{}), 5s);
    EXPECT_EQ(command_time_limit(ipc::command::AddBypassRoutes{}), 10s);
    EXPECT_EQ(command_time_limit(ipc::command::DisableKillSwitch{}), 10s);
    EXPECT_EQ(command_time_limit(ipc::command::Ping{}), 5s);
}

}  // namespace
