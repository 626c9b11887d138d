#pragma once
// A fake of the maker's back end for tests: one HTTPS server on 127.0.0.1
// that plays any number of host names ("domains"). A client reaches it
// through a connect-to mapping (name:443 -> 127.0.0.1:port) and trusts the
// CA the fake made, so names are still checked against the certificate.
//
// Answers are scripted per host, method and path (status, content type,
// body, delay); every request is recorded with its headers and body. An
// unscripted request gets 404 text/plain.

#include "fakes/backend/test_ca.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace fake_backend {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Hosts scripted with this name answer for every host.
inline constexpr std::string_view kAnyHost = "*";

struct Reply {
    Reply(uint16_t status_ = 200, std::string content_type_ = "application/json", std::string body_ = {},
          std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
        : status(status_), content_type(std::move(content_type_)), body(std::move(body_)), delay(delay_) {}

    uint16_t status;
    // Sent as is (any bytes); empty sends no Content-Type header.
    std::string content_type;
    std::string body;
    // Waited before the answer is written.
    std::chrono::milliseconds delay;
    Headers headers;
    // Announce the whole body but close the connection halfway through it.
    bool cut_body = false;

    Reply& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Reply& cut() {
        cut_body = true;
        return *this;
    }
};

struct RecordedRequest {
    std::string host;  // from the Host header, without a port
    std::string sni;   // the TLS server name the client sent
    std::string method;
    std::string target;  // path and query
    Headers headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
    uint64_t connection = 0;  // the same number for requests on one connection
    // The client closed the connection while the answer was being delayed.
    bool abandoned = false;

    std::optional<std::string> header(std::string_view name) const;
    std::string path() const { return target.substr(0, target.find('?')); }
};

class FakeBackend {
public:
    // `port` 0 takes any free one; a program whose URLs carry no port needs
    // 443 (in a network namespace of the test's own).
    explicit FakeBackend(std::vector<std::string> hosts, uint16_t port = 0);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    uint16_t port() const { return port_; }
    const std::string& ca_file() const { return ca_->ca_file(); }
    const std::vector<std::string>& hosts() const { return hosts_; }
    // "HOST:443:127.0.0.1:PORT" for every host it plays.
    std::vector<std::string> connect_to() const;
    // The same for one host only, pointed at any loopback port.
    static std::string connect_to_entry(std::string_view host, uint16_t port);

    // The same answer every time.
    void on(std::string_view host, std::string_view method, std::string_view path, Reply reply);
    // The answers in order; the last one repeats.
    void on_sequence(std::string_view host, std::string_view method, std::string_view path, std::vector<Reply> replies);

    std::vector<RecordedRequest> requests() const;
    size_t count(std::string_view host, std::string_view method, std::string_view path) const;
    void clear_requests();
    // Waits (bounded) until `n` requests have been recorded.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const;
    // Waits (bounded) until `n` delayed requests have been given up by their client.
    bool wait_for_abandoned(size_t n, std::chrono::milliseconds limit) const;

private:
    struct Script {
        std::vector<Reply> replies;
        size_t next = 0;
    };
    void accept_loop();
    void serve(int fd, uint64_t connection);
    Reply answer_for(const RecordedRequest& request);
    // False when the fake stops or the client goes away first.
    bool delay_answer(std::chrono::milliseconds delay, int fd, size_t request_index, uint64_t generation);

    std::vector<std::string> hosts_;
    std::filesystem::path folder_;
    std::unique_ptr<TestCa> ca_;
    void* ssl_ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::tuple<std::string, std::string, std::string>, Script> scripts_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_fds_;
    uint64_t connections_ = 0;
    uint64_t generation_ = 0;  // bumped by clear_requests, so stale indexes are never used
    std::vector<std::thread> workers_;
};

// A loopback port on which nothing listens (bound, then closed).
uint16_t closed_loopback_port();

// A TCP listener on 127.0.0.1 that accepts connections and never answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The GitHub gist API answer whose file "domains.json" holds `content`.
std::string gist_answer(std::string_view content);

}  // namespace fake_backend
