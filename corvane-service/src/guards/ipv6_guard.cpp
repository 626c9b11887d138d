#include "guards/ipv6_guard.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "guards/filter_keys.hpp"

#include <fmt/format.h>

namespace corvane_service::guards {

namespace pw = platform::wfp;

namespace {

constexpr std::string_view kTarget = "corvane_service::ipv6_guard";
constexpr std::string_view kDisabledLine = "IPv6 guard disabled — IPv6 restored";
constexpr std::string_view kLoopbackName = "Corvane: Permit IPv6 Loopback (Guard)";
constexpr uint8_t kLoopbackWeight = 15;

constexpr SessionTexts kTexts{
    "IPv6Guard: failed to open WFP engine: error {}",
    "IPv6Guard: failed to begin transaction: error {}",
    "IPv6Guard: failed to add sublayer: error {}",
    "IPv6Guard: failed to commit transaction: error {}",
};

}  // namespace

Ipv6Guard::Ipv6Guard() : session_(kTarget, kDisabledLine) {}

bool Ipv6Guard::is_active() const { return session_.is_active(); }

void Ipv6Guard::drop() { session_.drop(); }

std::expected<void, std::string> Ipv6Guard::add_block(pw::Engine& engine, std::string_view display_name,
                                                      const pw::Guid& layer) {
    pw::Filter f;
    f.name = std::string(display_name);
    f.layer = layer;
    f.sublayer = wfp::keys::ipv6_guard;
    f.action = pw::Action::block;
    if (auto st = engine.filter_add(f))
        return std::unexpected(
            fmt::format("IPv6Guard: failed to add block filter '{}': error {}", display_name, wfp::signed_status(st)));
    return {};
}

std::expected<void, std::string> Ipv6Guard::enable() {
    if (session_.is_active()) return {};
    auto installed = session_.install(kTexts, [](pw::Engine& engine) -> SessionResult {
        pw::SubLayer sublayer;
        sublayer.key = wfp::keys::ipv6_guard;
        sublayer.name = "Corvane IPv6 Guard";
        sublayer.description = "Blocks IPv6 while VPN is active to prevent leaks";
        sublayer.weight = wfp::kIpv6GuardSublayerWeight;
        if (auto added = add_sublayer(engine, sublayer, kTexts); !added) return added;

        const pw::Condition loopback{pw::fields::remote_address, pw::MatchType::equal,
                                     pw::ConditionValue::bytes16(wfp::ipv6_loopback())};
        for (auto [layer, side] :
             {std::pair{pw::layers::connect_v6, "Connect"}, std::pair{pw::layers::accept_v6, "Accept"}}) {
            pw::Filter f;
            f.name = std::string(kLoopbackName);
            f.layer = layer;
            f.sublayer = wfp::keys::ipv6_guard;
            f.action = pw::Action::permit;
            f.weight = kLoopbackWeight;
            f.conditions = {loopback};
            if (auto st = engine.filter_add(f))
                return std::unexpected(fmt::format("IPv6Guard: failed to add loopback permit ({}): error {}", side,
                                                   wfp::signed_status(st)));
        }
        if (auto r = add_block(engine, "Corvane: Block IPv6 Out (Guard)", pw::layers::connect_v6); !r) return r;
        return add_block(engine, "Corvane: Block IPv6 In (Guard)", pw::layers::accept_v6);
    });
    if (!installed) return installed;
    logging::info(kTarget, "IPv6 guard enabled — all IPv6 blocked (except loopback)");
    return {};
}

}  // namespace corvane_service::guards
