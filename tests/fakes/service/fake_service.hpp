#pragma once
// A fake of the service's pipe end for tests: it takes the pipe name under
// the host root as the service does, serves one connection at a time with
// no listening instance meanwhile, greets each connection, reads one
// request frame and plays the next scripted reply for that command.
//
// Replies are scripted per command type ("type" of the request); every
// request is recorded as its JSON payload, and so is every connection the
// client closed while the fake held it without an answer.

#include "platform/pipe.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_service {

struct Reply {
    // Written one piece per write, in order.
    std::vector<std::string> pieces;
    // Waited before the first piece.
    std::chrono::milliseconds delay{0};
    // After the pieces, keep the connection until the client closes it.
    bool hold = false;
    // Between two pieces, so that each arrives in a read of its own.
    std::chrono::milliseconds gap{0};

    // One whole frame holding `payload`.
    static Reply json(std::string_view payload);
    // Bytes as given.
    static Reply raw(std::vector<std::string> pieces);
    // Nothing written; held until the client gives up.
    static Reply silent();
};

// The frame of `payload`: the little-endian length, then the bytes.
std::string frame(std::string_view payload);
// A length prefix alone.
std::string length_prefix(uint32_t length);

class FakeService {
public:
    // Takes `name` ("corvane") in the pipe folder of the current host root.
    explicit FakeService(std::string name = "corvane");
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Replies to one command type, in order; the last one repeats. An
    // unscripted command is answered {"success":true}.
    void on(std::string_view type, std::vector<Reply> replies);

    // Request payloads in arrival order.
    std::vector<std::string> requests() const;
    // The "type" of each request, in order.
    std::vector<std::string> types() const;
    // Bounded waits for events.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const;
    bool wait_for_hangups(size_t n, std::chrono::milliseconds limit) const;
    size_t hangups() const;

private:
    void run();
    void serve(int connection);
    Reply next_reply(const std::string& type);

    struct Script {
        std::vector<Reply> replies;
        size_t next = 0;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Script, std::less<>> scripts_;
    std::vector<std::string> requests_;
    size_t hangups_ = 0;
    int stop_pipe_[2] = {-1, -1};
    platform::pipe::NameClaim claim_;
    std::thread thread_;
};

}  // namespace fake_service
