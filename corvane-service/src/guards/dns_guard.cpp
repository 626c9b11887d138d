/*
 * Installs a set of IPv4 connect filters that permit the tunnel interface and loopback and block
 * the DNS ports everywhere else. enable turns the interface alias into a LUID, drops the previous
 * guard, then has the session run a callback that adds one sublayer and, through add_filter, the
 * filters inside it. The session member holds the state: is_active and drop simply pass through to
 * it.
 */
#include "guards/dns_guard.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "guards/filter_keys.hpp"
#include "platform/ip_helper.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane_service::guards {

namespace pw = platform::wfp;

namespace {

constexpr std::string_view kTarget = "corvane_service::dns_guard";
constexpr std::string_view kDisabledLine = "DNS guard disabled";
constexpr std::array<uint16_t, 2> kGuardedPorts = {53, 853};
constexpr uint8_t kTunnelWeight = 15;
constexpr uint8_t kLoopbackWeight = 14;
constexpr uint8_t kBlockWeight = 1;

constexpr SessionTexts kTexts{
    "DnsGuard: failed to open WFP engine: error {}",
    "DnsGuard: failed to begin transaction: error {}",
    "DnsGuard: failed to add sublayer: error {}",
    "DnsGuard: failed to commit transaction: error {}",
};

}  // namespace

DnsGuard::DnsGuard() : session_(kTarget, kDisabledLine) {}

bool DnsGuard::is_active() const { return session_.is_active(); }

void DnsGuard::drop() { session_.drop(); }

std::expected<void, std::string> DnsGuard::add_filter(pw::Engine& engine, std::string_view display_name,
                                                      pw::Action action, uint8_t weight,
                                                      const pw::Condition& condition) {
    pw::Filter f;
    f.name = std::string(display_name);
    f.layer = pw::layers::connect_v4;
    f.sublayer = wfp::keys::dns_guard;
    f.action = action;
    f.weight = weight;
    f.conditions = {condition};
    // Zero means success. A failure is printed as a signed number: 0x80320003 reads -2144206845.
    if (auto st = engine.filter_add(f))
        return std::unexpected(
            fmt::format("DnsGuard: failed to add filter '{}': error {}", display_name, wfp::signed_status(st)));
    return {};
}

std::expected<void, std::string> DnsGuard::enable(const std::string& interface_alias) {
    // Looked up before the drop, so an unknown alias returns an error and leaves a running guard
    // in place.
    auto luid = platform::ip_helper::convert_interface_alias_to_luid(interface_alias);
    if (!luid)
        return std::unexpected(
            fmt::format("DnsGuard: interface '{}' not found: error {}", interface_alias, luid.error()));

    // Unlike the kill switch, the old guard is gone before the new one is
    // built: DNS is briefly unguarded, never blocked twice.
    drop();

    auto installed = session_.install(kTexts, [&](pw::Engine& engine) -> SessionResult {
        pw::SubLayer sublayer;
        sublayer.key = wfp::keys::dns_guard;
        sublayer.name = wfp::display_name("DNS Guard");
        sublayer.description = "Keeps DNS inside the VPN tunnel";
        sublayer.weight = wfp::kDnsGuardSublayerWeight;
        // The sublayer comes first because every filter below refers to it by key.
        if (auto added = add_sublayer(engine, sublayer, kTexts); !added) return added;

        if (auto r =
                add_filter(engine, wfp::display_name("DNS Guard: permit tunnel"), pw::Action::permit, kTunnelWeight,
                           {pw::fields::local_interface, pw::MatchType::equal, pw::ConditionValue::u64(*luid)});
            !r)
            return r;
        if (auto r =
                add_filter(engine, wfp::display_name("DNS Guard: permit loopback"), pw::Action::permit, kLoopbackWeight,
                           {pw::fields::remote_address, pw::MatchType::equal,
                            pw::ConditionValue::addr_mask(0x7F000000, 0xFF000000)});
            !r)
            return r;
        // The condition names a remote port but no protocol, so one filter per port covers UDP and
        // TCP alike.
        for (uint16_t port : kGuardedPorts) {
            auto name = wfp::display_name(fmt::format("DNS Guard: block port {} outside the tunnel", port));
            if (auto r = add_filter(engine, name, pw::Action::block, kBlockWeight,
                                    {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(port)});
                !r)
                return r;
        }
        return {};
    });
    // On failure the error goes to the caller with the old guard already dropped.
    if (!installed) return installed;
    logging::info(kTarget, "DNS guard enabled: DNS only through '{}' and loopback", interface_alias);
    return {};
}

}  // namespace corvane_service::guards
