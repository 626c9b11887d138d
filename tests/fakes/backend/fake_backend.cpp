#include "fakes/backend/fake_backend.hpp"

#include "common/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace fake_backend {
namespace {

using corvane_common::text::ascii_lower;

// Bounds on what one request may be, so a broken client cannot hang a test.
constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

// Binds `port` (0: any); the port bound is written back.
int loopback_listener(uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake backend: socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("fake backend: bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

struct SslConnection {
    SSL* ssl;
    std::string pending;  // bytes read but not yet consumed

    // Reads until `pending` holds at least `n` bytes; false on EOF/error.
    bool fill(size_t n) {
        char buf[16384];
        while (pending.size() < n) {
            const int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) return false;
            pending.append(buf, static_cast<size_t>(r));
            if (pending.size() > kMaxRequestBytes) return false;
        }
        return true;
    }
    // Reads until `pending` contains `marker`; its position, or npos.
    size_t fill_until(std::string_view marker) {
        char buf[16384];
        for (;;) {
            if (auto at = pending.find(marker); at != std::string::npos) return at;
            const int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) return std::string::npos;
            pending.append(buf, static_cast<size_t>(r));
            if (pending.size() > kMaxRequestBytes) return std::string::npos;
        }
    }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const int w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            if (w <= 0) return false;
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (corvane_common::text::equal_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

FakeBackend::FakeBackend(std::vector<std::string> hosts, uint16_t port) : hosts_(std::move(hosts)), port_(port) {
    char folder[] = "/tmp/corvane-fake-backend-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("fake backend: mkdtemp");
    folder_ = folder;
    ca_ = std::make_unique<TestCa>(hosts_, folder_);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("fake backend: SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_use_certificate(ctx, ca_->server_cert()) != 1 || SSL_CTX_use_PrivateKey(ctx, ca_->server_key()) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("fake backend: certificate");
    }
    ssl_ctx_ = ctx;

    listen_fd_ = loopback_listener(port_, 64);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake backend: pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBackend::~FakeBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Unblocks every connection thread in its read or write.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string FakeBackend::connect_to_entry(std::string_view host, uint16_t port) {
    return fmt::format("{}:443:127.0.0.1:{}", host, port);
}

std::vector<std::string> FakeBackend::connect_to() const {
    std::vector<std::string> out;
    for (const auto& h : hosts_) out.push_back(connect_to_entry(h, port_));
    return out;
}

void FakeBackend::on(std::string_view host, std::string_view method, std::string_view path, Reply reply) {
    on_sequence(host, method, path, {std::move(reply)});
}

void FakeBackend::on_sequence(std::string_view host, std::string_view method, std::string_view path,
                              std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[{ascii_lower(host), std::string(method), std::string(path)}] = Script{std::move(replies), 0};
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeBackend::count(std::string_view host, std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
        return (host == kAnyHost || r.host == ascii_lower(host)) && r.method == method && r.path() == path;
    }));
}

void FakeBackend::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    ++generation_;
}

bool FakeBackend::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool FakeBackend::wait_for_abandoned(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                 [](const RecordedRequest& r) { return r.abandoned; })) >= n;
    });
}

bool FakeBackend::delay_answer(std::chrono::milliseconds delay, int fd, size_t request_index, uint64_t generation) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        // Looks at the socket between short waits: a client that gives up
        // closes the connection, and tests want to see that.
        lock.unlock();
        pollfd p{fd, POLLRDHUP, 0};
        const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        lock.lock();
        if (gone) {
            if (generation == generation_) requests_[request_index].abandoned = true;
            changed_.notify_all();
            return false;
        }
        changed_.wait_for(lock,
                          std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    return false;
}

Reply FakeBackend::answer_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto find = [&](const std::string& host) -> Script* {
        // A script whose path holds a query matches the whole target.
        for (auto& [key, script] : scripts_) {
            const auto& [h, m, p] = key;
            if (h != host || m != request.method) continue;
            if (p.find('?') != std::string::npos ? p == request.target : p == request.path()) return &script;
        }
        return nullptr;
    };
    Script* script = find(request.host);
    if (script == nullptr) script = find(std::string(kAnyHost));
    if (script == nullptr || script->replies.empty()) return Reply{404, "text/plain", "not scripted"};
    const Reply reply = script->replies[std::min(script->next, script->replies.size() - 1)];
    if (script->next < script->replies.size()) ++script->next;
    return reply;
}

void FakeBackend::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        const uint64_t connection = ++connections_;
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void FakeBackend::serve(int fd, uint64_t connection) {
    // A client that hangs up (a refused certificate, a cancelled request)
    // must fail this thread's next write, not kill the test with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    SslConnection conn{ssl, {}};
    if (SSL_accept(ssl) == 1) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        for (;;) {
            const size_t head_end = conn.fill_until("\r\n\r\n");
            if (head_end == std::string::npos) break;
            const std::string head = conn.pending.substr(0, head_end);
            conn.pending.erase(0, head_end + 4);

            RecordedRequest req;
            req.sni = sni != nullptr ? sni : "";
            const size_t line_end = head.find("\r\n");
            const std::string request_line = head.substr(0, line_end);
            const size_t sp1 = request_line.find(' ');
            const size_t sp2 = request_line.rfind(' ');
            if (sp1 == std::string::npos || sp2 == sp1) break;
            req.method = request_line.substr(0, sp1);
            req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                size_t end = head.find("\r\n", pos);
                if (end == std::string::npos) end = head.size();
                const std::string line = head.substr(pos, end - pos);
                pos = end + 2;
                const size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                req.headers.emplace_back(line.substr(0, colon), std::move(value));
            }
            std::string host = req.header("Host").value_or("");
            if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
                host.erase(colon);
            }
            req.host = ascii_lower(host);
            bool body_ok = true;
            if (auto length = req.header("Content-Length")) {
                const size_t n = std::strtoul(length->c_str(), nullptr, 10);
                if (n > kMaxRequestBytes || !conn.fill(n)) {
                    body_ok = false;
                } else {
                    req.body = conn.pending.substr(0, n);
                    conn.pending.erase(0, n);
                }
            }
            if (!body_ok) break;
            req.at = std::chrono::steady_clock::now();
            req.connection = connection;
            const bool close_after =
                corvane_common::text::equal_ignoring_ascii_case(req.header("Connection").value_or(""), "close");
            size_t index;
            uint64_t generation;
            {
                std::lock_guard lock(mutex_);
                index = requests_.size();
                generation = generation_;
                requests_.push_back(req);
            }
            changed_.notify_all();

            const Reply reply = answer_for(req);
            if (reply.delay.count() > 0 && !delay_answer(reply.delay, fd, index, generation)) break;
            std::string out = fmt::format("HTTP/1.1 {} Fake\r\n", reply.status);
            if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
            for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
            out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
            if (req.method != "HEAD") {
                out += reply.cut_body ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
            }
            if (!conn.write_all(out) || reply.cut_body || close_after) break;
        }
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

uint16_t closed_loopback_port() {
    uint16_t port = 0;
    const int fd = loopback_listener(port, 1);
    ::close(fd);
    return port;
}

SilentServer::SilentServer() { fd_ = loopback_listener(port_, 16); }

SilentServer::~SilentServer() { ::close(fd_); }

std::string gist_answer(std::string_view content) {
    std::string escaped;
    for (char c : content) {
        switch (c) {
            case '"': escaped += "\\\""; break;
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    escaped += c;
                }
        }
    }
    return fmt::format(
        R"({{"url":"https://gist.example/1","id":"1","files":{{"domains.json":{{"filename":"domains.json","type":"application/json","content":"{}"}}}}}})",
        escaped);
}

}  // namespace fake_backend
