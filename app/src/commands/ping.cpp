#include "commands/ping.hpp"

#include "common/async/run_blocking.hpp"
#include "platform/resolver.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <variant>
#include <vector>

namespace corvane_lib::commands {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

[[nodiscard]] tcp::endpoint endpoint_of(const platform::resolver::Address& address, uint16_t port) {
    if (const auto* v4 = std::get_if<platform::resolver::Ipv4>(&address)) return {asio::ip::address_v4(*v4), port};
    return {asio::ip::address_v6(std::get<platform::resolver::Ipv6>(address)), port};
}

// The probe's target reads as the text "{address}:{port}": a socket
// address literal ("198.51.100.1:443", "[2001:db8::1]:443") is used as it
// is; anything else, a bare IPv6 address included, is a name for the
// system resolver.
[[nodiscard]] std::optional<tcp::endpoint> literal_endpoint(std::string_view address, uint16_t port) {
    std::error_code ec;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        const auto v6 = asio::ip::make_address_v6(std::string(address.substr(1, address.size() - 2)), ec);
        return ec ? std::nullopt : std::optional<tcp::endpoint>(tcp::endpoint{v6, port});
    }
    const auto v4 = asio::ip::make_address_v4(std::string(address), ec);
    return ec ? std::nullopt : std::optional<tcp::endpoint>(tcp::endpoint{v4, port});
}

// A literal at once; a name on the blocking pool, given up (not waited
// for) at the deadline.
asio::awaitable<std::vector<tcp::endpoint>> resolve_within(const std::string& host, uint16_t port,
                                                           asio::any_io_executor blocking, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (auto literal = literal_endpoint(host, port)) co_return std::vector<tcp::endpoint>{*literal};

    auto lookup = [host, port] {
        std::vector<tcp::endpoint> endpoints;
        for (const auto& address : platform::resolver::resolve(host, port))
            endpoints.push_back(endpoint_of(address, port));
        return endpoints;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The timer's end cancels the wait: the lookup runs on to its end on
    // the pool, and what it finds then is dropped there.
    auto resolving = corvane_common::async::run_blocking(std::move(blocking), std::move(lookup));
    auto expire = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(resolving) || std::move(expire));
    if (first.index() != 0) co_return std::vector<tcp::endpoint>{};
    co_return std::get<0>(std::move(first)).value_or(std::vector<tcp::endpoint>{});
}

// True when a connection to one of the endpoints opened before the deadline.
asio::awaitable<bool> connect_within(const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    for (const auto& endpoint : endpoints) {
        if (Clock::now() >= deadline) co_return false;
        tcp::socket socket(executor);
        std::error_code ec;
        // A socket that cannot be made (out of descriptors) is a failed try.
        if (socket.open(endpoint.protocol(), ec); ec) continue;
        asio::steady_timer timer(executor, deadline);
        auto connect = socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
        auto expire = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(connect) || std::move(expire));
        if (first.index() == 0 && !std::get<0>(std::get<0>(first))) {
            socket.close(ec);
            co_return true;
        }
        if (first.index() == 1) co_return false;
    }
    co_return false;
}

asio::awaitable<PingResult> probe(std::string ip, PingSettings settings, asio::any_io_executor blocking) {
    for (const uint16_t port : settings.ports) {
        const auto start = Clock::now();
        const auto deadline = start + settings.limit;
        const auto endpoints = co_await resolve_within(ip, port, blocking, deadline);
        if (endpoints.empty()) continue;
        if (!co_await connect_within(endpoints, deadline)) continue;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        co_return PingResult{ip, static_cast<uint32_t>(std::max<int64_t>(0, elapsed.count()))};
    }
    co_return PingResult{ip, std::nullopt};
}

}  // namespace

std::string to_json(const PingResult& result) {
    nlohmann::ordered_json out;
    out["ip"] = result.ip;
    out["rtt_ms"] = result.rtt_ms ? nlohmann::ordered_json(*result.rtt_ms) : nlohmann::ordered_json(nullptr);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<PingResult> ping_server(std::string ip, PingSettings settings, asio::any_io_executor blocking) {
    // On a strand of its own: the two sides of each race against the
    // deadline (the lookup, a connection) must never run at once on two
    // threads of the runtime.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto probing = asio::co_spawn(strand, probe(std::move(ip), std::move(settings), std::move(blocking)),
                                  asio::use_awaitable);
    co_return co_await std::move(probing);
}

}  // namespace corvane_lib::commands
