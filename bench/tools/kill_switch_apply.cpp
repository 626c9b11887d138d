// kill_switch_apply ROUNDS BYPASS STATE_FILE: the transition set as the
// service installs it when a connect begins (a stored request with BYPASS
// addresses, the server known), timed on the filtering platform of
// CORVANE_HOST_ROOT. Each round prints, in milliseconds: the set installed
// with no set in force, the same set installed again over it (the old set
// goes once the new one is in force), the saved state written after it,
// and the set lifted; then, once, the tool's peak resident memory in MB.
// Up to 250 addresses are 203.0.113.1 on, more count up from 100.64.0.1.

#include "guards/kill_switch/policy.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace ks = corvane_service::guards::kill_switch;
using Clock = std::chrono::steady_clock;

constexpr int kDocumentationAddresses = 250;
constexpr int kMaxAddresses = 65536;
constexpr uint32_t kSharedSpaceBase = 0x64400000;  // 100.64.0.0

[[nodiscard]] double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: kill_switch_apply ROUNDS BYPASS STATE_FILE\n", stderr);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    if (rounds < 1 || count < 0 || count > kMaxAddresses) return 2;

    std::optional<ks::KillSwitchRequest> request{ks::KillSwitchRequest{}};
    for (int i = 1; i <= count; ++i) {
        if (count <= kDocumentationAddresses) {
            request->bypass_ips.push_back({203, 0, 113, static_cast<uint8_t>(i)});
        } else {
            const uint32_t a = kSharedSpaceBase + static_cast<uint32_t>(i);
            request->bypass_ips.push_back({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                           static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
        }
    }
    ks::KillSwitch kill_switch;
    const corvane_common::ipc::ConnectionState state = corvane_common::ipc::ConnectionState::connecting;
    const std::optional<corvane_common::ipc::TunnelProtocol> protocol;
    const std::optional<corvane_service::engines::EngineChild> openvpn;
    const std::optional<corvane_common::net::Ipv4> endpoint_ip{{198, 51, 100, 1}};
    const std::optional<uint16_t> endpoint_port{51820};
    const corvane_service::engines::ServiceFolder folder;
    const ks::TunnelFacts facts{request,     kill_switch,   state,  protocol, openvpn,
                                endpoint_ip, endpoint_port, folder, argv[3]};

    for (int round = 0; round < rounds; ++round) {
        auto t = Clock::now();
        ks::transition_policy(facts);
        const double fresh = ms_since(t);
        if (!kill_switch.is_active()) {
            std::fputs("kill_switch_apply: the transition set was not installed\n", stderr);
            return 1;
        }
        t = Clock::now();
        ks::transition_policy(facts);
        const double again = ms_since(t);
        t = Clock::now();
        ks::save_state(facts);
        const double saved = ms_since(t);
        t = Clock::now();
        kill_switch.drop();
        const double lifted = ms_since(t);
        fmt::print("{:.2f} {:.2f} {:.2f} {:.2f}\n", fresh, again, saved, lifted);
        std::fflush(stdout);
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("{:.1f}\n", static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}
