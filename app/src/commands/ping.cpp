#include "commands/ping.hpp"

#include "commands/gate.hpp"
#include "platform/resolver.hpp"

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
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
    if (auto literal = literal_endpoint(host, port)) co_return std::vector<tcp::endpoint>{*literal};

    struct Found {
        std::mutex mutex;
        std::vector<tcp::endpoint> endpoints;
    };
    auto found = std::make_shared<Found>();
    auto gate = Gate::create(co_await asio::this_coro::executor, 1);
    {
        // Counted on the pool until the post returns: it wakes a pool thread
        // after letting go of the pool's lock, by when the gate may be open
        // already, and the pool's join (the runtime's) waits only for counted work.
        const auto submitting = asio::make_work_guard(blocking);
        asio::post(blocking, [found, gate, host, port] {
            std::vector<tcp::endpoint> endpoints;
            for (const auto& address : platform::resolver::resolve(host, port))
                endpoints.push_back(endpoint_of(address, port));
            {
                std::lock_guard lock(found->mutex);
                found->endpoints = std::move(endpoints);
            }
            gate->arrive();
        });
    }
    if (!co_await gate->wait_until(deadline)) co_return std::vector<tcp::endpoint>{};
    std::lock_guard lock(found->mutex);
    co_return found->endpoints;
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

}  // namespace

std::string to_json(const PingResult& result) {
    nlohmann::ordered_json out;
    out["ip"] = result.ip;
    out["rtt_ms"] = result.rtt_ms ? nlohmann::ordered_json(*result.rtt_ms) : nlohmann::ordered_json(nullptr);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<PingResult> ping_server(std::string ip, PingSettings settings, asio::any_io_executor blocking) {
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

}  // namespace corvane_lib::commands
