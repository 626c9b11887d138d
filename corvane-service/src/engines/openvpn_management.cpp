/*
 * Asks a running OpenVPN process for its state or its log over a loopback TCP connection. Each
 * query opens its own connection through log_in, sends one command and gathers the reply with
 * read_once until the END line shows that it is whole. The state reply then goes through
 * parse_state, while the log is handed back as text. Nothing is kept between calls, and a reply
 * without its END yields no answer, even if part of it could be read.
 */
#include "engines/openvpn_management.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/tcp_listeners.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace corvane_service::engines::openvpn_management {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr auto kConnectLimit = std::chrono::milliseconds(500);
constexpr auto kReadLimit = std::chrono::seconds(1);
constexpr std::size_t kGreetingBytes = 1024;
constexpr std::size_t kReplyBytes = 2048;
// Together with kReplyBytes this bounds a state reply at 5 * 2048 = 10240 bytes read.
constexpr int kReplyReads = 5;
// The log reply: OpenVPN writes it at once; its size is bounded by the
// history OpenVPN keeps (a line count given on its command line).
constexpr std::size_t kLogChunkBytes = 65536;
// Tested before each read, so the last chunk may carry the reply past it, by at most 65535 bytes.
constexpr std::size_t kLogLimitBytes = 4 * 1024 * 1024;
// The leading line break makes END count only as a whole line, not as the tail of a longer one.
constexpr std::string_view kReplyEnd = "\r\nEND\r\n";

// One read of at most `size` bytes within the limit; empty on nothing, an
// error or the time-out. `ended` is set at the end of the stream or an error.
[[nodiscard]] asio::awaitable<std::string> read_once(asio::ip::tcp::socket& socket, std::size_t size, bool& ended) {
    std::string chunk(size, '\0');
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kReadLimit);
    // Whichever finishes first cancels the other. as_tuple turns errors into values: a failed read
    // that threw would not count as finished, and the wait would run on to the timer.
    auto event = co_await (socket.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
    if (event.index() == 1) {
        ended = true;  // a time-out ends the reply reads too
        co_return std::string();
    }
    auto [ec, count] = std::get<0>(event);
    if (ec || count == 0) {
        ended = true;
        co_return std::string();
    }
    chunk.resize(count);
    co_return chunk;
}

[[nodiscard]] asio::awaitable<bool> send(asio::ip::tcp::socket& socket, const std::string& line) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(line), as_tuple(asio::use_awaitable));
    co_return !ec && written == line.size();
}

// A connection to the management interface of `openvpn_pid`, logged in;
// none when it cannot be had. Nothing is sent unless the listener on the
// port is that process's.
[[nodiscard]] asio::awaitable<std::optional<asio::ip::tcp::socket>> log_in(const std::string& password,
                                                                            std::int32_t openvpn_pid) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(kAddress), kPort);
    asio::steady_timer timer(executor);
    timer.expires_after(kConnectLimit);
    auto connected = co_await (socket.async_connect(endpoint, as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(as_tuple(asio::use_awaitable)));
    // Index 1 means the timer won; otherwise the inner value is the connect's own error code, set
    // when the port refuses.
    if (connected.index() == 1 || std::get<0>(std::get<0>(connected))) co_return std::nullopt;

    // This has to stay between the connect and the first send, which carries the password.
    if (!platform::tcp_listeners::loopback_port_held_by(kPort, openvpn_pid)) {
        logging::warn(kTarget, "Port {} is held by another process", kPort);
        co_return std::nullopt;
    }

    // The greeting's content is dropped, and a silent interface only costs the read limit: the
    // login goes on either way.
    bool ended = false;
    (void)co_await read_once(socket, kGreetingBytes, ended);
    // The joined string is a temporary that lives until the whole co_await expression ends, so the
    // reference send holds stays valid.
    if (!co_await send(socket, password + "\r\n")) co_return std::nullopt;
    ended = false;
    (void)co_await read_once(socket, kGreetingBytes, ended);
    co_return std::optional<asio::ip::tcp::socket>(std::move(socket));
}

}  // namespace

// The password is taken by value so that the coroutine's frame owns it across every suspension.
asio::awaitable<StateAnswer> query_state(std::string password, std::int32_t openvpn_pid) {
    auto in = co_await log_in(password, openvpn_pid);
    if (!in) co_return StateAnswer{};
    auto& socket = *in;
    if (!co_await send(socket, "state\r\n")) co_return StateAnswer{};

    std::string reply;
    bool ended = false;
    for (int read = 0; read < kReplyReads && !ended; ++read) {
        reply += text::from_utf8_lossy(co_await read_once(socket, kReplyBytes, ended));
        // The whole text gathered so far is searched, so an END split between two reads is found.
        // The first test covers a reply that is nothing but END, with no line break before it.
        if (reply.starts_with(kReplyEnd.substr(2)) || reply.find(kReplyEnd) != std::string::npos) break;
    }
    asio::error_code ignored;
    socket.close(ignored);
    co_return parse_state(reply);
}

// Only the state line counts: a notification (">INFOMSG:…", say) carries
// text of the server's.
StateAnswer parse_state(std::string_view reply) {
    StateAnswer answer;
    bool stated = false;
    for (auto line : text::lines(reply)) {
        if (line == "END") {
            answer.replied = true;
            break;
        }
        // After the first state line only END still matters.
        if (stated || line.starts_with('>')) continue;
        // "time,STATE,detail,local,remote,..."
        const auto time_end = line.find(',');
        // An empty time is refused on its own, because all_of is true for an empty range.
        if (time_end == 0 || time_end == line.npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(time_end),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        stated = true;
        std::vector<std::string_view> fields;
        // Empty fields are kept so that positions hold: "7,CONNECTED,SUCCESS,,b" gives five
        // fields, with "b" as the remote.
        for (std::string_view rest = line;;) {
            const auto comma = rest.find(',');
            fields.push_back(rest.substr(0, comma));
            if (comma == rest.npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (fields.size() >= 3 && fields[1] == "CONNECTED" && fields[2] == "SUCCESS") {
            answer.up = true;
            if (fields.size() >= 5) answer.remote = std::string(fields[4]);
        }
    }
    // Without END the reply was cut short, so even a CONNECTED line already read is discarded.
    if (!answer.replied) answer = StateAnswer{};
    return answer;
}

asio::awaitable<std::optional<std::string>> read_log(std::string password, std::int32_t openvpn_pid) {
    auto in = co_await log_in(password, openvpn_pid);
    if (!in) co_return std::nullopt;
    auto& socket = *in;
    if (!co_await send(socket, "log all\r\n")) co_return std::nullopt;
    std::string reply;
    bool ended = false;
    while (!ended && reply.size() < kLogLimitBytes) {
        reply += co_await read_once(socket, kLogChunkBytes, ended);
        // A notification may follow the reply's end before the close.
        if (auto end = reply.find(kReplyEnd); end != std::string::npos) {
            asio::error_code ignored;
            socket.close(ignored);
            co_return text::from_utf8_lossy(std::string_view(reply).substr(0, end + kReplyEnd.size()));
        }
    }
    // Reached on a time-out, an error, a closed stream or the size limit. The partial log is
    // dropped, as the caller could not tell it from a whole one.
    co_return std::nullopt;
}

}  // namespace corvane_service::engines::openvpn_management
