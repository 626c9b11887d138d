// The service in console mode on a temporary machine, driven over its pipe
// socket with ipc_send, stopped with Ctrl+C.

#include "support/machine.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace test_support;

// Bounds, not pauses: a sanitized build on a loaded machine starts slowly.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 30s;
const std::string kPing = R"({"version":1,"command":{"type":"Ping"}})";
const std::string kNeverUp =
    R"({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null,"kill_switch_active":false}})";

std::string get_status(const std::string& token) {
    return R"({"version":1,"token":")" + token + R"(","command":{"type":"GetStatus"}})";
}

std::string fmt_byte(uint8_t b) {
    constexpr char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

std::string hex_frame(std::string_view payload) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out += fmt_byte(static_cast<uint8_t>(n >> (8 * i)));
    for (unsigned char c : payload) out += fmt_byte(c);
    return out;
}

class ConsoleRun : public ::testing::Test {
protected:
    TempMachine machine;
    fs::path out_file = machine.root() / "console.out";
    fs::path err_file = machine.root() / "console.err";

    std::unique_ptr<Background> start(const std::string& suffix = "") {
        auto service = std::make_unique<Background>(service_binary(), std::vector<std::string>{"--console"},
                                                    out_file.string() + suffix, err_file.string() + suffix);
        return service;
    }

    bool serving(const std::string& suffix = "") const {
        return machine.pipe_serving(read_file(err_file.string() + suffix));
    }

    std::string token() const { return read_file(machine.data() / "ipc_token"); }

    RunResult send(const std::vector<std::string>& payloads) {
        std::vector<std::string> args{machine.pipe_socket().string()};
        args.insert(args.end(), payloads.begin(), payloads.end());
        return run(ipc_send_binary(), args, 20s);
    }

    RunResult send_raw(const std::vector<std::string>& hex_writes) {
        std::vector<std::string> args{"--timeout-ms", "1500", "--raw", machine.pipe_socket().string()};
        args.insert(args.end(), hex_writes.begin(), hex_writes.end());
        return run(ipc_send_binary(), args, 20s);
    }
};

TEST_F(ConsoleRun, AnswersOnItsPipeAndStopsCleanlyOnCtrlC) {
    auto service = start();
    ASSERT_TRUE(eventually([&] { return serving(); }, kStartLimit)) << read_file(err_file);

    const std::string t = token();
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{32}"))) << t;

    auto answers = send({kPing, get_status(t), get_status(std::string(t[0] == '0' ? "1" : "0") + t.substr(1)),
                         R"({"version":2,"token":"wrong","command":{"type":"GetStatus"}})",
                         R"({"version":1,"token":")" + t + R"(","command":{"type":"Bogus"}})", kPing});
    ASSERT_EQ(answers.exit_code, 0) << answers.err;
    auto lines = lines_of(answers.out);
    ASSERT_EQ(lines.size(), 6u) << answers.out;
    EXPECT_EQ(lines[0], R"({"success":true})");
    EXPECT_EQ(lines[1], kNeverUp);
    EXPECT_EQ(lines[2], R"({"success":false,"error":"Authentication failed"})");
    EXPECT_EQ(lines[3], R"({"success":false,"error":"Protocol version mismatch: got 2, expected 1"})");
    EXPECT_TRUE(lines[4].starts_with(R"({"success":false,"error":"Invalid message: unknown variant `Bogus`)"))
        << lines[4];
    EXPECT_EQ(lines[5], R"({"success":true})");  // the connection stays usable

    service->signal(SIGINT);
    ASSERT_EQ(service->wait(kStopLimit), 0);
    EXPECT_EQ(read_file(out_file), "Corvane Service running in console mode (Ctrl+C to stop)\n");

    const std::string err = read_file(err_file);
    std::regex line_format(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+\] .*)");
    for (const auto& line : lines_of(err)) EXPECT_TRUE(std::regex_match(line, line_format)) << line;
    EXPECT_NE(err.find("INFO  corvane_service] Ctrl+C received"), std::string::npos);
    EXPECT_EQ(err.find(t), std::string::npos) << "the token reached the log";

    // The client may still be on its way out when Ctrl+C comes, so either
    // of the two shutdown lines may stand second.
    auto messages = log_messages_of_built_steps(err);
    std::vector<std::string> tail(messages.end() - 4, messages.end());
    EXPECT_EQ(tail[0], "Ctrl+C received, shutting down...");
    EXPECT_TRUE(tail[1].starts_with("Pipe server shutting down")) << tail[1];
    EXPECT_EQ(tail[2], "VPN disconnected");
    EXPECT_EQ(tail[3], "Service stopped cleanly");
}

TEST_F(ConsoleRun, FramingEdgesOverRawWrites) {
    auto service = start();
    ASSERT_TRUE(eventually([&] { return serving(); }, kStartLimit)) << read_file(err_file);

    // Two frames in one write: both answered, in order.
    auto two = send_raw({hex_frame(kPing) + hex_frame(get_status(token()))});
    auto lines = lines_of(two.out);
    ASSERT_EQ(lines.size(), 2u) << two.out << two.err;
    EXPECT_EQ(lines[0], R"({"success":true})");
    EXPECT_EQ(lines[1], kNeverUp);

    // N = 0 is a decode error (the reader's end-of-input text).
    auto empty = send_raw({"00000000"});
    lines = lines_of(empty.out);
    ASSERT_EQ(lines.size(), 1u) << empty.out << empty.err;
    EXPECT_TRUE(lines[0].starts_with(R"({"success":false,"error":"Invalid message: EOF while parsing a value)"))
        << lines[0];

    // A length above the limit is refused before its payload arrives; what
    // follows in the same write is thrown away with it.
    auto large = send_raw({"01001000" + hex_frame(kPing)});
    lines = lines_of(large.out);
    ASSERT_EQ(lines.size(), 1u) << large.out << large.err;
    EXPECT_EQ(lines[0],
              R"x({"success":false,"error":"Invalid message: Message too large: 1048577 bytes (max 1048576)"})x");

    service->signal(SIGINT);
    ASSERT_EQ(service->wait(kStopLimit), 0);
    auto err = read_file(err_file);
    EXPECT_NE(
        err.find("ERROR corvane_service::pipe_server] Failed to decode message: Message too large: 1048577 bytes"),
        std::string::npos);
}

TEST_F(ConsoleRun, EveryStartHasANewTokenAndRefusesTheOldOne) {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return serving(); }, kStartLimit));
    const std::string old_token = token();
    first->signal(SIGINT);
    ASSERT_EQ(first->wait(kStopLimit), 0);
    // Stopped while listening, with no client ever.
    auto messages = log_messages_of_built_steps(read_file(err_file));
    std::vector<std::string> tail(messages.end() - 4, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Ctrl+C received, shutting down...", "Pipe server shutting down",
                                              "VPN disconnected", "Service stopped cleanly"}));

    auto second = start(".2");
    ASSERT_TRUE(eventually([&] { return serving(".2"); }, kStartLimit));
    const std::string new_token = token();
    EXPECT_NE(new_token, old_token);
    auto answers = send({get_status(old_token), get_status(new_token)});
    auto lines = lines_of(answers.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"success":false,"error":"Authentication failed"})");
    EXPECT_EQ(lines[1], kNeverUp);
    second->signal(SIGINT);
    EXPECT_EQ(second->wait(kStopLimit), 0);
}

TEST_F(ConsoleRun, OneClientAtATimeAndTheNameStaysClaimedWhileBusy) {
    auto service = start();
    ASSERT_TRUE(eventually([&] { return serving(); }, kStartLimit));

    // A client that connects and says nothing is being served.
    int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, machine.pipe_socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A second client finds no instance, and so does a second service,
    // although the busy service has no listening socket.
    const std::vector<std::string> busy_fails{"--busy-fails", machine.pipe_socket().string(), kPing};
    ASSERT_TRUE(eventually([&] { return run(ipc_send_binary(), busy_fails, 20s).exit_code == 1; }, 5s));
    auto rival = start(".rival");
    ASSERT_EQ(rival->wait(kStartLimit), 0);
    auto rival_log = read_file(err_file.string() + ".rival");
    EXPECT_NE(rival_log.find("Failed to create initial pipe: "), std::string::npos) << rival_log;
    // It gives up before touching the data folder or the tunnel state.
    EXPECT_EQ(rival_log.find("Cleaning up stale VPN state"), std::string::npos) << rival_log;
    EXPECT_EQ(rival_log.find("VPN disconnected"), std::string::npos) << rival_log;

    ::close(idle);
    ASSERT_TRUE(eventually([&] { return send({kPing}).out == "{\"success\":true}\n"; }, 5s));
    service->signal(SIGINT);
    EXPECT_EQ(service->wait(kStopLimit), 0);
}

TEST_F(ConsoleRun, ABadRequestFloodFromAnyLocalUserCannotFillTheLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The pipe is open to every local user: let one reach it.
    fs::permissions(machine.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    auto service = start();
    ASSERT_TRUE(eventually([&] { return serving(); }, kStartLimit));
    const auto before = fs::file_size(err_file);

    // Each write is a length prefix past the frame limit: one answer and,
    // unbounded, one error line each.
    std::vector<std::string> flood{"--reuid=65534", "--regid=65534", "--clear-groups", ipc_send_binary().string(),
                                   "--timeout-ms",  "200",           "--raw",          machine.pipe_socket().string()};
    flood.insert(flood.end(), 500, "ffffffff");
    size_t refused = 0;
    for (int round = 0; round < 20; ++round) {
        auto result = run("/usr/bin/setpriv", flood, 30s);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        for (size_t at = 0; (at = result.out.find("Message too large", at)) != std::string::npos; ++at) ++refused;
        if (round % 5 == 0) {
            EXPECT_EQ(send({kPing}).out, "{\"success\":true}\n");
        }
    }
    // More than the log budget's burst of 20: the budget ran out.
    EXPECT_GT(refused, 20u) << "the flood did not reach the service";
    EXPECT_LT(fs::file_size(err_file) - before, 1u << 20);
    service->signal(SIGINT);
    EXPECT_EQ(service->wait(kStopLimit), 0);
}

}  // namespace
