#pragma once
// A temporary machine for the guards: its own filtering state and data
// folder, a tunnel state built field by field, and the log kept in memory.

#include "common/log.hpp"
#include "guards/filter_keys.hpp"
#include "guards/kill_switch/bridge.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "guards/kill_switch/policy.hpp"
#include "platform/ip_helper.hpp"
#include "platform/wfp_inspect.hpp"
#include "platform/wfp_testing.hpp"
#include "support/child_test.hpp"
#include "tunnel/vpn_handler.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace guards_test {

namespace pw = platform::wfp;

inline corvane_common::net::Ipv4 ip(std::string_view text) { return *corvane_common::net::parse_ipv4_text(text); }

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-guards-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("CORVANE_HOST_ROOT", (root_ / "host").c_str(), 1);
        std::filesystem::create_directories(root_ / "data");
        pw::testing::reset();
        sink_ = std::make_shared<corvane_common::logging::MemorySink>();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("trace"), corvane_common::logging::Colour::never, sink_});
        handler_ = std::make_unique<VpnHandler>();
        handler_->data_dir = root_ / "data";
    }
    void TearDown() override {
        handler_.reset();
        pw::testing::reset();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, nullptr});
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static pw::Snapshot snap() {
        auto s = pw::snapshot();
        EXPECT_TRUE(s.has_value());
        return s ? *s : pw::Snapshot{};
    }

    static std::vector<std::string> filter_names(const pw::Snapshot& s, const pw::Guid& sublayer) {
        std::vector<std::string> names;
        for (const auto& f : s.filters)
            if (f.filter.sublayer == sublayer) names.push_back(f.filter.name);
        return names;
    }

    static std::vector<pw::Guid> sublayer_keys(const pw::Snapshot& s) {
        std::vector<pw::Guid> keys;
        for (const auto& l : s.sublayers) keys.push_back(l.sublayer.key);
        return keys;
    }

    static pw::Verdict decide(const pw::Snapshot& s, const pw::Guid& layer, std::string_view remote,
                              std::optional<uint16_t> port = std::nullopt, std::optional<uint8_t> proto = std::nullopt,
                              std::optional<uint64_t> luid = std::nullopt) {
        pw::Flow f;
        f.layer = layer;
        f.remote_port = port;
        f.protocol = proto;
        f.interface_luid = luid;
        if (layer == pw::layers::connect_v6 || layer == pw::layers::accept_v6) {
            std::array<uint8_t, 16> a{};
            if (remote == "::1")
                a[15] = 1;
            else
                a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            f.remote_v6 = a;
        } else {
            f.remote_v4 = ip(remote);
        }
        return pw::decide(s, f).verdict;
    }

    bool logged(std::string_view message) const {
        auto m = sink_->messages();
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    size_t count_logged(std::string_view message) const {
        auto m = sink_->messages();
        return static_cast<size_t>(std::count(m.begin(), m.end(), message));
    }

    // A tunnel state with a kill switch requested.
    void request(std::vector<corvane_common::net::Ipv4> bypass, std::string tunnel_interface = "", bool split = false) {
        handler_->kill_switch_request = KillSwitchRequest{std::move(bypass), std::move(tunnel_interface), split};
    }

    std::filesystem::path root_;
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
    std::unique_ptr<VpnHandler> handler_;
};

// This process moves into a network namespace of its own, with the tunnel
// interfaces the fixed aliases name, so they resolve without touching the
// machine's own network. It ends with the process.
inline bool enter_namespace_with_tunnels() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip tuntap add dev corvane0 mode tun && "
               "ip tuntap add dev corvane-tun mode tun") == 0;
}


}  // namespace guards_test
