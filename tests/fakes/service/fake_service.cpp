#include "fakes/service/fake_service.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fake_service {
namespace {

constexpr uint32_t kMaxRequest = 1'048'576;

// Waits until `fd` is readable or the stop pipe is; false on stop.
bool wait_readable(int fd, int stop, int timeout_ms = -1) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int n = ::poll(p, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (p[1].revents != 0) return false;
        return true;
    }
}

bool read_exact(int fd, int stop, char* out, size_t n) {
    while (n > 0) {
        if (!wait_readable(fd, stop)) return false;
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Waits until the client closes its end (or the fake stops).
bool await_close(int fd, int stop) {
    char sink[256];
    for (;;) {
        if (!wait_readable(fd, stop)) return false;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
    }
}

}  // namespace

std::string length_prefix(uint32_t length) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    return out;
}

std::string frame(std::string_view payload) {
    return length_prefix(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

Reply Reply::json(std::string_view payload) { return Reply{{frame(payload)}, {}, false, {}}; }
Reply Reply::raw(std::vector<std::string> pieces) {
    return Reply{std::move(pieces), {}, false, std::chrono::milliseconds(20)};
}
Reply Reply::silent() { return Reply{{}, {}, true, {}}; }

FakeService::FakeService(std::string name) {
    auto claim = platform::pipe::NameClaim::take(name);
    if (!claim || ::pipe(stop_pipe_) != 0) std::abort();
    claim_ = std::move(*claim);
    thread_ = std::thread([this] { run(); });
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void FakeService::on(std::string_view type, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[std::string(type)] = Script{std::move(replies), 0};
}

std::vector<std::string> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeService::types() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
        auto value = nlohmann::json::parse(r, nullptr, false);
        out.push_back(value.is_object() && value.contains("command") && value["command"].is_object()
                          ? value["command"].value("type", std::string("?"))
                          : std::string("?"));
    }
    return out;
}

bool FakeService::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool FakeService::wait_for_hangups(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return hangups_ >= n; });
}

size_t FakeService::hangups() const {
    std::lock_guard lock(mutex_);
    return hangups_;
}

Reply FakeService::next_reply(const std::string& type) {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find(type);
    if (found == scripts_.end() || found->second.replies.empty()) return Reply::json(R"({"success":true})");
    Script& script = found->second;
    Reply reply = script.replies[std::min(script.next, script.replies.size() - 1)];
    ++script.next;
    return reply;
}

void FakeService::run() {
    for (;;) {
        auto instance = claim_.create_instance();
        if (!instance) std::abort();
        const bool ready = wait_readable(*instance, stop_pipe_[0]);
        int connection = ready ? ::accept4(*instance, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        // No listening instance while one client is served.
        platform::pipe::close_instance(*instance);
        if (!ready) return;
        if (connection < 0) continue;
        serve(connection);
        ::close(connection);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
    }
}

void FakeService::serve(int connection) {
    if (!platform::pipe::greet(connection)) return;
    char prefix[4];
    if (!read_exact(connection, stop_pipe_[0], prefix, 4)) return;
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(prefix[i]);
    if (length > kMaxRequest) return;
    std::string payload(length, '\0');
    if (!read_exact(connection, stop_pipe_[0], payload.data(), length)) return;
    std::string type = "?";
    if (auto value = nlohmann::json::parse(payload, nullptr, false);
        value.is_object() && value.contains("command") && value["command"].is_object())
        type = value["command"].value("type", std::string("?"));
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(payload);
    }
    changed_.notify_all();
    Reply reply = next_reply(type);
    if (reply.delay.count() > 0) {
        // A client that gives up meanwhile is seen as a hang-up.
        if (wait_readable(connection, stop_pipe_[0], static_cast<int>(reply.delay.count()))) {
            if (await_close(connection, stop_pipe_[0])) {
                std::lock_guard lock(mutex_);
                ++hangups_;
            }
            changed_.notify_all();
            return;
        }
    }
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0 && reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
        if (!write_all(connection, reply.pieces[i])) return;
    }
    if (reply.hold && await_close(connection, stop_pipe_[0])) {
        {
            std::lock_guard lock(mutex_);
            ++hangups_;
        }
        changed_.notify_all();
    }
}

}  // namespace fake_service
