#pragma once
// The one way the kill switch and the two guards hold a filtering-platform
// session and change what it holds: open it, make every change in one
// transaction that aborts on any early return, add the user's sublayer,
// and drop the session with the user's own log line.
//
// Hazard: a dynamic session's objects die with it, so whatever closes the
// session (drop, assignment over it, destruction, the end of the process)
// lifts that user's filters at once.

#include "common_names.hpp"
#include "platform/wfp.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_service::guards {

using SessionResult = std::expected<void, std::string>;
using SessionSteps = std::function<SessionResult(platform::wfp::Engine&)>;

// One user's error texts for the session steps; each takes the status as
// the signed number the texts print.
struct SessionTexts {
    fmt::format_string<int32_t> open;
    fmt::format_string<int32_t> begin;
    fmt::format_string<int32_t> sublayer;
    fmt::format_string<int32_t> commit;
};

enum class SessionLifetime {
    dynamic,  // its objects die with the session (and so with the process)
    plain,    // its objects outlive the process, not a reboot
};

[[nodiscard]] std::expected<platform::wfp::Engine, std::string> open_session(SessionLifetime lifetime,
                                                                             const SessionTexts& texts);

// Aborts the transaction on every path that does not commit.
class Transaction {
public:
    explicit Transaction(platform::wfp::Engine& engine) : engine_(engine) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (active_) (void)engine_.transaction_abort();
    }
    [[nodiscard]] platform::wfp::Status begin() {
        platform::wfp::Status st = engine_.transaction_begin(0);
        active_ = st == platform::wfp::kSuccess;
        return st;
    }
    // A failed commit stays active, so the guard still aborts it.
    [[nodiscard]] platform::wfp::Status commit() {
        platform::wfp::Status st = engine_.transaction_commit();
        if (st == platform::wfp::kSuccess) active_ = false;
        return st;
    }

private:
    platform::wfp::Engine& engine_;
    bool active_ = false;
};

// Runs `steps` in one transaction and commits: all of it applies or none.
[[nodiscard]] SessionResult commit_in_transaction(platform::wfp::Engine& engine, const SessionTexts& texts,
                                                  const SessionSteps& steps);

[[nodiscard]] SessionResult add_sublayer(platform::wfp::Engine& engine, const platform::wfp::SubLayer& sublayer,
                                         const SessionTexts& texts);

// The dynamic session of one user; open = that user's filters in force.
class GuardSession {
public:
    // `dropped_line` is logged under `target` whenever an open session is
    // dropped (also by assignment over it or destruction).
    GuardSession(std::string_view target, std::string_view dropped_line);
    GuardSession(GuardSession&& other) noexcept;
    GuardSession& operator=(GuardSession&& other) noexcept;
    ~GuardSession();  // drop()

    [[nodiscard]] bool is_active() const;
    // A new dynamic session holding what `steps` added in one committed
    // transaction. Only then does it replace the open one (closed without
    // the log line), so the old filters stay in force until the new ones
    // are; on a failure the open session is kept as it was.
    [[nodiscard]] SessionResult install(const SessionTexts& texts, const SessionSteps& steps);
    // Closes the session when open and logs the line; cannot fail.
    void drop();

private:
    std::string_view target_;
    std::string_view dropped_line_;
    std::optional<platform::wfp::Engine> session_;
};

}  // namespace corvane_service::guards
