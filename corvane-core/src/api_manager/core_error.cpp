/*
 * Turns an error into its display text and decides whether it counts against the API domain. The
 * decision rests on the kind of error and then on its wording, so a change to the transport's
 * messages can change how with_failover behaves: true leads to a reported failure and possibly a
 * second attempt, false to a reported success.
 */
#include "api_manager/core_error.hpp"

#include <array>

namespace corvane_core {
namespace {

// Merges the lambdas into one callable for std::visit; an alternative added to the variant without
// a matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers that do not deduce an aggregate's arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string CoreError::fmt() const {
    return std::visit(Overloaded{
                          [](const Auth& e) { return fmt::format("Authentication error: {}", e.text); },
                          [](const SessionExpired&) {
                              return std::string("SESSION_EXPIRED: Your session has expired. Please sign in again.");
                          },
                          [](const ServerGone& e) {
                              // The second colon is there even without a replacement: "n7" gives
                              // "SERVER_GONE:n7:", none gives "SERVER_GONE::".
                              return fmt::format(
                                  "SERVER_GONE:{}: This server is no longer available. Please choose another location.",
                                  e.replacement.value_or(""));
                          },
                          [](const Network& e) { return fmt::format("Network error: {}", e.text); },
                          [](const Vpn& e) { return fmt::format("VPN error: {}", e.text); },
                          [](const Storage& e) { return fmt::format("Storage error: {}", e.text); },
                          [](const Service& e) { return fmt::format("Service error: {}", e.text); },
                          [](const Internal& e) { return fmt::format("Internal error: {}", e.text); },
                      },
                      value_);
}

bool is_network_failure(const CoreError& error) {
    const auto* network = error.get_if<CoreError::Network>();
    if (network == nullptr) return false;
    const std::string_view text = network->text;
    // Accepted only at the very start of the text, unlike the markers below, which may stand
    // anywhere.
    if (text.starts_with("domain unusable: HTTP")) return true;
    // Case counts: these are the phrasings of the HTTP client's transport
    // failures, not free words of an answer.
    static constexpr std::array<std::string_view, 7> kMarkers = {
        "error sending request", "connect", "timeout", "dns", "timed out", "Connection refused", "No address",
    };
    for (auto marker : kMarkers) {
        // "connect" also covers "connection reset", but not "Connection refused" with its capital,
        // which therefore has its own entry.
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace corvane_core
