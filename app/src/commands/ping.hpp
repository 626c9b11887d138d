#pragma once
// The latency probe: how long a TCP connection to a server address takes
// to open.

#include "commands/context.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_lib::commands {

struct PingResult {
    std::string ip;  // exactly as the front end sent it
    std::optional<uint32_t> rtt_ms;

    bool operator==(const PingResult&) const = default;
};

[[nodiscard]] std::string to_json(const PingResult& result);

// Tries each probe port in turn, each within its own limit (resolution and
// connection together); none when no port accepts. Never fails.
[[nodiscard]] asio::awaitable<PingResult> ping_server(std::string ip, PingSettings settings,
                                                      asio::any_io_executor blocking);

}  // namespace corvane_lib::commands
