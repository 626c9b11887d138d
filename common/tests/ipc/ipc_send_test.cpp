// The ipc_send test tool against a small in-process socket peer, so that the
// suites that drive the service through it can trust what it prints.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/ipc/messages.hpp"

namespace {

constexpr int kPeerWaitMs = 5000;  // bounds every wait of the peer
const std::string kTool = std::string(CORVANE_BUILD_DIR) + "/bin/test-tools/ipc_send";

// Answers each whole frame it receives with what `answer` gives (nothing
// for an empty text); closes after `frames` frames or when the client does.
class Peer {
public:
    Peer(std::size_t frames, std::function<std::string(std::string_view)> answer) {
        char tmpl[] = "/tmp/ipc_send_test.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/pipe";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this, frames, answer = std::move(answer)] { serve(frames, answer); });
    }
    ~Peer() {
        thread_.join();
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

private:
    void serve(std::size_t frames, const std::function<std::string(std::string_view)>& answer) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kPeerWaitMs) != 1) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The greeting every server of the pipe sends first.
        const char ready = 0x01;
        (void)::send(fd, &ready, 1, MSG_NOSIGNAL);
        std::string pending;
        while (frames > 0) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, kPeerWaitMs) != 1) break;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            while (frames > 0 && pending.size() >= 4) {
                uint32_t len = corvane_common::ipc::read_length(reinterpret_cast<const uint8_t*>(pending.data()));
                if (pending.size() < 4 + len) break;
                std::string reply = answer(std::string_view(pending).substr(4, len));
                if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                pending.erase(0, 4 + len);
                --frames;
            }
        }
        ::close(fd);
    }

    std::string dir_, path_;
    int listener_ = -1;
    std::thread thread_;
};

struct ToolRun {
    int exit_code;
    std::string out;
};

ToolRun run_tool(const std::string& args) {
    FILE* f = ::popen((kTool + " " + args + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int status = ::pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string framed(std::string_view payload) {
    auto f = corvane_common::ipc::frame(payload);
    return std::string(f.begin(), f.end());
}
std::string got_length(std::string_view payload) { return framed("{\"got\":" + std::to_string(payload.size()) + "}"); }

TEST(IpcSend, Modes) {
    const struct {
        const char* name;
        std::size_t frames;
        std::function<std::string(std::string_view)> answer;
        std::string args;  // after the options, with {} for the socket
        ToolRun expected;
    } cases[] = {
        {"json frames on one connection", 2, got_length, "{} '{\"a\":1}' '[]'", {0, "{\"got\":7}\n{\"got\":2}\n"}},
        {"two frames in one write, then an empty one",
         3,
         got_length,
         "--raw {} '02000000 6869 02000000 6869' 00000000",
         {0, "{\"got\":2}\n{\"got\":2}\n{\"got\":0}\n"}},
        {"answer above the limit",
         1,
         [](std::string_view) { return std::string("\x01\x00\x10\x00", 4); },
         "{} '{}'",
         {4, ""}},
        {"answer at the limit is awaited, not refused",
         1,
         [](std::string_view) { return std::string("\x00\x00\x10\x00", 4); },
         "{} '{}'",
         {2, ""}},
        {"silent peer", 2, [](std::string_view) { return std::string(); }, "--timeout-ms 300 {} '{}'", {3, ""}},
        {"peer closes without answering", 1, [](std::string_view) { return std::string(); }, "{} '{}'", {2, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.frames, c.answer);
        std::string args = c.args;
        args.replace(args.find("{}"), 2, peer.path());
        auto got = run_tool(args);
        EXPECT_EQ(got.exit_code, c.expected.exit_code);
        EXPECT_EQ(got.out, c.expected.out);
    }
}

TEST(IpcSend, BadTimeoutIsAUsageError) {
    // Checked before any connection is made, so no peer is needed.
    for (const char* value : {"x", "-5", "0", "10ms"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(run_tool(std::string("--timeout-ms ") + value + " /nonexistent/pipe '{}'").exit_code, 1);
    }
}

}  // namespace
