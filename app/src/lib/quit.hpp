#pragma once
// Quit from the tray: one bounded attempt to take the tunnel down through
// the service before the application ends. Blocks the calling thread (the
// main loop's) until the attempt is over; the caller then ends the loop.

#include "commands/context.hpp"

#include <chrono>

namespace corvane_lib {

inline constexpr std::chrono::milliseconds kQuitDisconnectDeadline = std::chrono::seconds(10);

// Logs the outcome under "corvane_lib"; never fails.
void quit_from_tray(const commands::ServiceSender& service,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace corvane_lib
