// The kill switch's session, its key alternation and the filter adders.

#include "guards/kill_switch/kill_switch.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "guards/filter_keys.hpp"
#include "guards/kill_switch/filter_set.hpp"
#include "platform/ip_helper.hpp"

#include <fmt/format.h>

namespace corvane_service::guards::kill_switch {

namespace pw = platform::wfp;

namespace {
constexpr std::string_view kTarget = "corvane_service::kill_switch";
}

KillSwitch::KillSwitch() : session_(kTarget, "Kill switch disabled"), sublayer_key_(wfp::keys::kill_switch_first) {}

bool KillSwitch::is_active() const { return session_.is_active(); }

void KillSwitch::drop() { session_.drop(); }

KillSwitch KillSwitch::bridge() {
    KillSwitch k;
    k.bridge_ = true;
    k.filter_counter_ = 0;
    k.sublayer_key_ = wfp::keys::bridge_sublayer;
    return k;
}

KillSwitch::Result KillSwitch::enable(std::optional<net::Ipv4> server, uint16_t server_port,
                                      std::optional<std::string> tunnel_interface, const std::vector<net::Ipv4>& bypass,
                                      const std::vector<std::filesystem::path>& apps) {
    std::optional<uint64_t> luid;
    if (tunnel_interface) {
        auto resolved = platform::ip_helper::convert_interface_alias_to_luid(*tunnel_interface);
        if (!resolved)
            return std::unexpected(
                fmt::format("Failed to resolve interface '{}': error {}", *tunnel_interface, resolved.error()));
        luid = *resolved;
    }

    // The new set goes into the other key, so both can be in force at once.
    const bool first = !session_.is_active() || key_toggle_;
    const auto previous_key = sublayer_key_;
    sublayer_key_ = first ? wfp::keys::kill_switch_first : wfp::keys::kill_switch_second;
    const bool new_toggle = !first;

    // Only once the new set is committed does the old one go: the machine
    // is never without one.
    auto installed = session_.install(
        kSessionTexts, [&](Engine& engine) { return add_filters(*this, engine, server, luid, bypass, apps); });
    if (!installed) {
        sublayer_key_ = previous_key;
        return installed;
    }
    key_toggle_ = new_toggle;

    logging::info(kTarget, "Kill switch enabled (server: {}:{}, tunnel: {})",
                  server ? fmt::format("Some({})", net::ipv4_text(*server)) : std::string("None"), server_port,
                  tunnel_interface ? *tunnel_interface : std::string("none, transition"));
    return {};
}

template <typename Describe>
KillSwitch::Result KillSwitch::add_one(Engine& engine, pw::Filter filter, Describe&& describe) {
    if (bridge_) {
        if (filter_counter_ > wfp::keys::kMaxBridgeFilterIndex)
            return std::unexpected(std::string("too many bridge filters"));
        filter.key = wfp::keys::bridge_filter_key(static_cast<uint16_t>(filter_counter_));
        ++filter_counter_;
    }
    filter.sublayer = sublayer_key_;
    if (auto st = engine.filter_add(std::move(filter))) return std::unexpected(describe(wfp::signed_status(st)));
    return {};
}

namespace {

[[nodiscard]] pw::Filter make_filter(std::string name, const pw::Guid& layer, pw::Action action,
                                     std::optional<uint8_t> weight, std::vector<pw::Condition> conditions) {
    pw::Filter f;
    f.name = std::move(name);
    f.layer = layer;
    f.action = action;
    f.weight = weight;
    f.conditions = std::move(conditions);
    return f;
}

[[nodiscard]] pw::Condition remote_v4(uint32_t addr, uint32_t mask) {
    return {pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::addr_mask(addr, mask)};
}

constexpr uint8_t kTunnelWeight = 15;
constexpr uint8_t kPermitWeight = 14;
constexpr uint16_t kDnsPort = 53;

}  // namespace

KillSwitch::Result KillSwitch::add_block(Engine& engine, std::string_view name, const pw::Guid& layer) {
    return add_one(engine, make_filter(wfp::display_name(name), layer, pw::Action::block, std::nullopt, {}),
                   [&](int32_t st) { return fmt::format("Failed to add block filter '{}': error {}", name, st); });
}

KillSwitch::Result KillSwitch::add_interface_permit(Engine& engine, std::string_view name, uint64_t luid,
                                                    const pw::Guid& layer) {
    pw::Condition c{pw::fields::local_interface, pw::MatchType::equal, pw::ConditionValue::u64(luid)};
    return add_one(engine, make_filter(wfp::display_name(name), layer, pw::Action::permit, kTunnelWeight, {c}),
                   [&](int32_t st) { return fmt::format("Failed to add interface permit '{}': error {}", name, st); });
}

KillSwitch::Result KillSwitch::add_address_permit(Engine& engine, std::string_view name, const net::Ipv4& address,
                                                  const net::Ipv4& mask) {
    auto cond = remote_v4(wfp::host_order(address), wfp::host_order(mask));
    if (auto r = add_one(
            engine,
            make_filter(wfp::display_name(name), pw::layers::connect_v4, pw::Action::permit, kPermitWeight, {cond}),
            [&](int32_t st) { return fmt::format("Failed to add filter '{}' (ConnectV4): error {}", name, st); });
        !r)
        return r;
    return add_one(
        engine, make_filter(wfp::display_name(name), pw::layers::accept_v4, pw::Action::permit, kPermitWeight, {cond}),
        [&](int32_t st) { return fmt::format("Failed to add filter '{}' (AcceptV4): error {}", name, st); });
}

KillSwitch::Result KillSwitch::add_dhcp_permit(Engine& engine, uint16_t port) {
    std::vector<pw::Condition> conds{
        {pw::fields::protocol, pw::MatchType::equal, pw::ConditionValue::u8(wfp::kProtocolUdp)},
        {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(port)}};
    return add_one(engine,
                   make_filter(wfp::display_name(fmt::format("Permit DHCP {}", port)), pw::layers::connect_v4,
                               pw::Action::permit, kPermitWeight, std::move(conds)),
                   [&](int32_t st) { return fmt::format("Failed to add DHCP permit port {}: error {}", port, st); });
}

KillSwitch::Result KillSwitch::add_dns_permit(Engine& engine, std::string_view name, const net::Ipv4& resolver) {
    std::vector<pw::Condition> conds{
        {pw::fields::protocol, pw::MatchType::equal, pw::ConditionValue::u8(wfp::kProtocolUdp)},
        {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(kDnsPort)},
        remote_v4(wfp::host_order(resolver), 0xFFFFFFFF)};
    return add_one(engine,
                   make_filter(wfp::display_name(name), pw::layers::connect_v4, pw::Action::permit, kPermitWeight,
                               std::move(conds)),
                   [&](int32_t st) { return fmt::format("Failed to add DNS permit '{}': error {}", name, st); });
}

KillSwitch::Result KillSwitch::add_ipv6_loopback_permit(Engine& engine) {
    constexpr std::string_view kName = "Corvane: Permit IPv6 Loopback";
    pw::Condition c{pw::fields::remote_address, pw::MatchType::equal,
                    pw::ConditionValue::bytes16(wfp::ipv6_loopback())};
    if (auto r = add_one(
            engine, make_filter(std::string(kName), pw::layers::connect_v6, pw::Action::permit, kTunnelWeight, {c}),
            [](int32_t st) { return fmt::format("Failed to add IPv6 loopback permit (Connect): error {}", st); });
        !r)
        return r;
    return add_one(engine,
                   make_filter(std::string(kName), pw::layers::accept_v6, pw::Action::permit, kTunnelWeight, {c}),
                   [](int32_t st) { return fmt::format("Failed to add IPv6 loopback permit (Accept): error {}", st); });
}

KillSwitch::Result KillSwitch::add_app_permit(Engine& engine, const std::filesystem::path& program) {
    std::string label = text::from_utf8_lossy(program.filename().string());
    if (label.empty()) label = "app";
    auto blob = pw::app_id_from_file_name(program.string());
    if (!blob) return std::unexpected(fmt::format("Failed to resolve app id for '{}': error {}", label, blob.error()));
    if (blob->empty()) return std::unexpected(fmt::format("Failed to resolve app id for '{}': error {}", label, 0));
    pw::Condition c{pw::fields::app_id, pw::MatchType::equal, pw::ConditionValue::byte_blob(*blob)};
    const std::string name = wfp::display_name("Permit App " + label);
    if (auto r = add_one(
            engine, make_filter(name, pw::layers::connect_v4, pw::Action::permit, kPermitWeight, {c}),
            [&](int32_t st) { return fmt::format("Failed to add app permit '{}' (ConnectV4): error {}", label, st); });
        !r)
        return r;
    if (auto r = add_one(
            engine, make_filter(name, pw::layers::accept_v4, pw::Action::permit, kPermitWeight, {c}),
            [&](int32_t st) { return fmt::format("Failed to add app permit '{}' (AcceptV4): error {}", label, st); });
        !r)
        return r;
    logging::info(kTarget, "Kill switch: permitted split-tunnel engine {}", label);
    return {};
}

}  // namespace corvane_service::guards::kill_switch
