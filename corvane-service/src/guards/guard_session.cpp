#include "guards/guard_session.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "guards/filter_keys.hpp"

namespace corvane_service::guards {

namespace pw = platform::wfp;

std::expected<pw::Engine, std::string> open_session(SessionLifetime lifetime, const SessionTexts& texts) {
    const uint32_t flags = lifetime == SessionLifetime::dynamic ? pw::kSessionFlagDynamic : 0;
    auto engine = pw::Engine::open({flags, 0});
    if (!engine) return std::unexpected(fmt::format(texts.open, wfp::signed_status(engine.error())));
    return std::move(*engine);
}

SessionResult commit_in_transaction(pw::Engine& engine, const SessionTexts& texts, const SessionSteps& steps) {
    Transaction txn(engine);
    if (auto st = txn.begin()) return std::unexpected(fmt::format(texts.begin, wfp::signed_status(st)));
    if (auto done = steps(engine); !done) return done;
    if (auto st = txn.commit()) return std::unexpected(fmt::format(texts.commit, wfp::signed_status(st)));
    return {};
}

SessionResult add_sublayer(pw::Engine& engine, const pw::SubLayer& sublayer, const SessionTexts& texts) {
    if (auto st = engine.sublayer_add(sublayer))
        return std::unexpected(fmt::format(texts.sublayer, wfp::signed_status(st)));
    return {};
}

GuardSession::GuardSession(std::string_view target, std::string_view dropped_line)
    : target_(target), dropped_line_(dropped_line) {}

GuardSession::GuardSession(GuardSession&& other) noexcept
    : target_(other.target_), dropped_line_(other.dropped_line_), session_(std::move(other.session_)) {
    other.session_.reset();
}

GuardSession& GuardSession::operator=(GuardSession&& other) noexcept {
    if (this != &other) {
        drop();
        target_ = other.target_;
        dropped_line_ = other.dropped_line_;
        session_ = std::move(other.session_);
        other.session_.reset();
    }
    return *this;
}

GuardSession::~GuardSession() { drop(); }

bool GuardSession::is_active() const { return session_.has_value(); }

SessionResult GuardSession::install(const SessionTexts& texts, const SessionSteps& steps) {
    auto engine = open_session(SessionLifetime::dynamic, texts);
    if (!engine) return std::unexpected(engine.error());
    if (auto committed = commit_in_transaction(*engine, texts, steps); !committed) return committed;
    if (session_) (void)session_->close();
    session_ = std::move(*engine);
    return {};
}

void GuardSession::drop() {
    if (!session_) return;
    (void)session_->close();
    session_.reset();
    logging::info(target_, "{}", dropped_line_);
}

}  // namespace corvane_service::guards
