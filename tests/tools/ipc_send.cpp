// ipc_send: talks to the service's pipe socket the way a test needs to.
//
//   ipc_send [--timeout-ms N] [--busy-fails] SOCKET JSON...
//       one connection; each JSON is sent as one frame and its answer frame
//       is awaited; each answer payload is printed on its own line.
//   ipc_send [--timeout-ms N] --raw SOCKET HEX...
//   ipc_send [--timeout-ms N] --raw-file SOCKET FILE...
//       hand-made bytes: each argument (hex digits, blanks ignored, or a
//       file's content) goes out in one write; then every answer frame that
//       arrives is printed until the peer closes or stays silent for the
//       timeout. A write the peer refuses ends the writing, not the reading.
//
// A busy pipe (the service serves one client at a time, and makes its next
// instance only after the last client is gone) is tried again until the
// timeout, as a Windows client waits for an instance; --busy-fails makes it
// a connection failure at once.
//
// Exit codes: 0 done; 1 usage or connection failure; 2 the peer closed (or
// refused a write) before an awaited answer; 3 no answer within the
// timeout; 4 an answer announcing more than the frame limit.

#include "posix_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/pipe.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/messages.hpp"

namespace {

using platform::host::retry_on_eintr;

constexpr std::chrono::milliseconds kDefaultTimeout{10'000};  // per awaited answer / silence in raw mode
constexpr std::chrono::milliseconds kBusyPause{20};

enum Exit { done = 0, failure = 1, closed = 2, timed_out = 3, too_large = 4 };

int usage() {
    fmt::print(stderr,
               "usage: ipc_send [--timeout-ms N] [--busy-fails] SOCKET JSON...\n"
               "       ipc_send [--timeout-ms N] --raw SOCKET HEX...\n"
               "       ipc_send [--timeout-ms N] --raw-file SOCKET FILE...\n");
    return failure;
}

std::optional<std::string> from_hex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (n <= 0) {
            fmt::print(stderr, "ipc_send: write failed: {}\n", std::strerror(errno));
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class Connection {
public:
    Connection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    ~Connection() { ::close(fd_); }
    int fd() const { return fd_; }

    // Reads until one whole frame is pending and prints its payload.
    Exit next_answer() {
        for (;;) {
            if (pending_.size() >= 4) {
                auto length =
                    corvane_common::ipc::read_checked_length(reinterpret_cast<const uint8_t*>(pending_.data()));
                if (!length) {
                    fmt::print(stderr, "ipc_send: {}\n", length.error());
                    return too_large;
                }
                if (pending_.size() >= 4 + std::size_t(*length)) {
                    fmt::print("{}\n", std::string_view(pending_).substr(4, *length));
                    std::fflush(stdout);
                    pending_.erase(0, 4 + std::size_t(*length));
                    return done;
                }
            }
            if (Exit e = fill(); e != done) return e;
        }
    }

private:
    Exit fill() {
        pollfd p{fd_, POLLIN, 0};
        const int ready = retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(timeout_.count())); });
        if (ready == 0) return timed_out;
        char buf[65536];
        const ssize_t n = retry_on_eintr([&] { return ::recv(fd_, buf, sizeof buf, 0); });
        if (n <= 0) return closed;
        pending_.append(buf, static_cast<std::size_t>(n));
        return done;
    }

    int fd_;
    std::chrono::milliseconds timeout_;
    std::string pending_;
};

// Opens as every client of the service does, through the platform layer's
// pipe client (its greeting turns a queued connect into a busy pipe).
int connect_to(const std::string& path, std::chrono::milliseconds timeout, bool busy_fails) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto opened = platform::pipe::open_path(path);
    while (!opened && opened.error().code == platform::pipe::kErrorPipeBusy && !busy_fails &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kBusyPause);
        opened = platform::pipe::open_path(path);
    }
    if (!opened) {
        fmt::print(stderr, "ipc_send: cannot connect to {}: {}\n", path, opened.error().text);
        return -1;
    }
    int fd = opened->release();
    // Bounds a write that a peer neither reads nor refuses.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::chrono::milliseconds timeout = kDefaultTimeout;
    enum class Mode { json, hex, file } mode = Mode::json;
    bool busy_fails = false;
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        if (args[i] == "--timeout-ms" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            int ms = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            // To poll() and SO_SNDTIMEO, zero or less means waiting for ever.
            if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return usage();
            timeout = std::chrono::milliseconds(ms);
        } else if (args[i] == "--busy-fails") {
            busy_fails = true;
        } else if (args[i] == "--raw") {
            mode = Mode::hex;
        } else if (args[i] == "--raw-file") {
            mode = Mode::file;
        } else {
            return usage();
        }
    }
    if (i + 2 > args.size()) return usage();
    const std::string socket_path = args[i++];

    // Everything to send is prepared before connecting, so a bad argument
    // never leaves a half-written connection behind.
    std::vector<std::string> writes;
    for (; i < args.size(); ++i) {
        if (mode == Mode::json) {
            auto f = corvane_common::ipc::frame(args[i]);
            writes.emplace_back(f.begin(), f.end());
        } else if (mode == Mode::hex) {
            auto bytes = from_hex(args[i]);
            if (!bytes) {
                fmt::print(stderr, "ipc_send: not hex: {}\n", args[i]);
                return failure;
            }
            writes.push_back(std::move(*bytes));
        } else {
            std::ifstream in(args[i], std::ios::binary);
            if (!in) {
                fmt::print(stderr, "ipc_send: cannot read {}\n", args[i]);
                return failure;
            }
            writes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }

    int fd = connect_to(socket_path, timeout, busy_fails);
    if (fd < 0) return failure;
    Connection conn(fd, timeout);
    if (mode == Mode::json) {
        for (const auto& w : writes) {
            if (!write_all(conn.fd(), w)) return closed;
            if (Exit e = conn.next_answer(); e != done) {
                fmt::print(stderr, "ipc_send: {}\n",
                           e == closed      ? "connection closed before the answer"
                           : e == timed_out ? "no answer within the timeout"
                                            : "answer refused");
                return e;
            }
        }
        return done;
    }
    // A peer may close while hand-made bytes are still going out (an
    // overflow, say); what it answered before that is still read.
    for (const auto& w : writes)
        if (!write_all(conn.fd(), w)) break;
    for (;;) {
        Exit e = conn.next_answer();
        if (e == closed || e == timed_out) {
            fmt::print(stderr, "ipc_send: {}\n", e == closed ? "connection closed" : "silent for the timeout");
            return done;
        }
        if (e != done) return e;
    }
}
