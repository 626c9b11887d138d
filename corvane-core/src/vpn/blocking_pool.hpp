#pragma once
// The process's pool for blocking work of the VPN manager (the pipe open
// with its greeting, name lookups); tasks wait for its jobs with
// `corvane_common::async::run_blocking`.

#include <asio/any_io_executor.hpp>

namespace corvane_core::vpn {

inline constexpr int kBlockingPoolThreads = 4;

// Made on first use, kept until the process ends.
[[nodiscard]] asio::any_io_executor blocking_executor();

}  // namespace corvane_core::vpn
