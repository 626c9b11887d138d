#include "guards/dns_guard.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "platform/ip_helper.hpp"
#include "guards/filter_keys.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane_service::guards {

namespace pw = platform::wfp;

namespace {

constexpr std::string_view kTarget = "corvane_service::dns_guard";
constexpr std::array<uint16_t, 2> kGuardedPorts = {53, 853};
constexpr uint8_t kTunnelWeight = 15;
constexpr uint8_t kLoopbackWeight = 14;
constexpr uint8_t kBlockWeight = 1;

}  // namespace

DnsGuard::DnsGuard() = default;
DnsGuard::DnsGuard(DnsGuard&& other) noexcept : session_(std::move(other.session_)) { other.session_.reset(); }
DnsGuard& DnsGuard::operator=(DnsGuard&& other) noexcept {
    if (this != &other) {
        drop();
        session_ = std::move(other.session_);
        other.session_.reset();
    }
    return *this;
}
DnsGuard::~DnsGuard() { drop(); }

bool DnsGuard::is_active() const { return session_.has_value(); }

void DnsGuard::drop() {
    if (!session_) return;
    session_->close();
    session_.reset();
    logging::info(kTarget, "DNS guard disabled");
}

std::expected<void, std::string> DnsGuard::add_filter(pw::Engine& engine, std::string_view display_name,
                                                      pw::Action action, uint8_t weight, const pw::Condition& condition) {
    pw::Filter f;
    f.name = std::string(display_name);
    f.layer = pw::layers::connect_v4;
    f.sublayer = wfp::keys::dns_guard;
    f.action = action;
    f.weight = weight;
    f.conditions = {condition};
    if (auto st = engine.filter_add(f))
        return std::unexpected(
            fmt::format("DnsGuard: failed to add filter '{}': error {}", display_name, wfp::signed_status(st)));
    return {};
}

std::expected<void, std::string> DnsGuard::enable(const std::string& interface_alias) {
    auto luid = platform::ip_helper::convert_interface_alias_to_luid(interface_alias);
    if (!luid)
        return std::unexpected(fmt::format("DnsGuard: interface '{}' not found: error {}", interface_alias, luid.error()));

    // Unlike the kill switch, the old guard is gone before the new one is
    // built: DNS is briefly unguarded, never blocked twice.
    drop();

    auto engine = pw::Engine::open({pw::kSessionFlagDynamic, 0});
    if (!engine)
        return std::unexpected(
            fmt::format("DnsGuard: failed to open WFP engine: error {}", wfp::signed_status(engine.error())));
    {
        wfp::Transaction txn(*engine);
        if (auto st = txn.begin())
            return std::unexpected(fmt::format("DnsGuard: failed to begin transaction: error {}", wfp::signed_status(st)));

        pw::SubLayer sublayer;
        sublayer.key = wfp::keys::dns_guard;
        sublayer.name = wfp::display_name("DNS Guard");
        sublayer.description = "Keeps DNS inside the VPN tunnel";
        sublayer.weight = wfp::kDnsGuardSublayerWeight;
        if (auto st = engine->sublayer_add(sublayer))
            return std::unexpected(fmt::format("DnsGuard: failed to add sublayer: error {}", wfp::signed_status(st)));

        if (auto r = add_filter(*engine, wfp::display_name("DNS Guard: permit tunnel"), pw::Action::permit, kTunnelWeight,
                                {pw::fields::local_interface, pw::MatchType::equal, pw::ConditionValue::u64(*luid)});
            !r)
            return r;
        if (auto r = add_filter(*engine, wfp::display_name("DNS Guard: permit loopback"), pw::Action::permit,
                                kLoopbackWeight,
                                {pw::fields::remote_address, pw::MatchType::equal,
                                 pw::ConditionValue::addr_mask(0x7F000000, 0xFF000000)});
            !r)
            return r;
        for (uint16_t port : kGuardedPorts) {
            auto name = wfp::display_name(fmt::format("DNS Guard: block port {} outside the tunnel", port));
            if (auto r = add_filter(*engine, name, pw::Action::block, kBlockWeight,
                                    {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(port)});
                !r)
                return r;
        }
        if (auto st = txn.commit())
            return std::unexpected(fmt::format("DnsGuard: failed to commit transaction: error {}", wfp::signed_status(st)));
    }
    session_ = std::move(*engine);
    logging::info(kTarget, "DNS guard enabled: DNS only through '{}' and loopback", interface_alias);
    return {};
}

}  // namespace corvane_service::guards
