#pragma once
// The client of the desktop app's test hook (test builds only): one request
// per connection to the socket the running app serves in its HOME.
//
//   AppTestHook hook(home / AppTestHook::kSocketName);
//   hook.wait_ready(limit);                    // the socket answers
//   hook.eval("return document.title");        // body of an async function
//   hook.wait_event("shown");                  // what the window has seen
//   hook.window();                             // mapped, visible, x, y ...
//   hook.snapshot(path);                       // PNG of the web view
//   hook.fire_timers();                        // start-up timers at once
//
// Every call is bounded by its limit; a failure is the hook's error text or
// the client's own ("no answer within ...").

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>

namespace test_support {

class AppTestHook {
public:
    static constexpr const char* kSocketName = "corvane-test-hook.sock";
    static constexpr std::chrono::milliseconds kDefaultLimit = std::chrono::seconds(30);

    explicit AppTestHook(std::filesystem::path socket) : socket_(std::move(socket)) {}

    using Result = std::expected<nlohmann::json, std::string>;

    // One request; its "value" on success.
    Result request(const nlohmann::json& message, std::chrono::milliseconds limit = kDefaultLimit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const int fd = connect_once();
        if (fd < 0) return std::unexpected("cannot connect to " + socket_.string() + ": " + std::strerror(errno));
        std::string line = message.dump() + "\n";
        bool sent = true;
        for (size_t done = 0; sent && done < line.size();) {
            const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            sent = n > 0;
            if (sent) done += static_cast<size_t>(n);
        }
        std::string answer;
        while (sent && answer.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        if (!sent) return std::unexpected("cannot send to the test hook");
        if (answer.find('\n') == std::string::npos)
            return std::unexpected("no answer within " + std::to_string(limit.count()) + " ms to " + message.dump());
        const auto parsed = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
        if (!parsed.is_object()) return std::unexpected("not an answer: " + answer);
        if (parsed.value("ok", false)) return parsed.contains("value") ? parsed["value"] : nlohmann::json();
        return std::unexpected(parsed.value("error", std::string("failed")));
    }

    // Tries to connect until the app serves the socket or `running` says it
    // has gone; a readiness check, as the app takes a moment to start.
    template <class StillRunning>
    bool wait_ready(std::chrono::milliseconds limit, StillRunning running) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            if (request({{"op", "events"}}, std::chrono::seconds(5))) return true;
            std::this_thread::sleep_for(kReadyPause);
        }
        return false;
    }

    Result eval(const std::string& body, std::chrono::milliseconds limit = kDefaultLimit) const {
        return request({{"op", "eval"}, {"script", body}}, limit);
    }
    // Until the window has seen `event` `count` times.
    Result wait_event(const std::string& event, int count = 1, std::chrono::milliseconds limit = kDefaultLimit) const {
        return request({{"op", "wait"}, {"event", event}, {"count", count}, {"timeout_ms", limit.count()}},
                       limit + std::chrono::seconds(5));
    }
    Result events() const { return request({{"op", "events"}}); }
    Result window() const { return request({{"op", "window"}}); }
    Result snapshot(const std::filesystem::path& png) const { return request({{"op", "snapshot"}, {"path", png}}); }
    Result fire_timers() const { return request({{"op", "fire_timers"}}); }

private:
    static constexpr std::chrono::milliseconds kReadyPause{50};

    int connect_once() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_.string();
        if (path.size() >= sizeof address.sun_path) {
            ::close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    }

    std::filesystem::path socket_;
};

}  // namespace test_support
