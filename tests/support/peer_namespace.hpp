#pragma once
// The network set-up the tunnel tests share: this process in a network
// namespace of its own, linked by a veth pair (cv0 here, cv1 there) to a peer
// namespace that is its default gateway, with the server's address on the
// peer's loopback. Documentation-range addresses only, inside the two
// namespaces. Dropping it deletes the peer namespace; this process's own goes
// with the process.

#include "support/traffic.hpp"

#include <sched.h>
#include <unistd.h>

#include <string>

namespace test_support {

class PeerNamespace {
public:
    static constexpr const char* kMachineSide = "192.0.2.1";
    static constexpr const char* kGateway = "192.0.2.2";

    PeerNamespace(const std::string& prefix, const std::string& server) : name_(prefix + std::to_string(::getpid())) {
        if (::unshare(CLONE_NEWNET) != 0) return;
        const std::string peer = "ip -n " + name_ + " ";
        made_ = traffic::shell("ip netns add " + name_).status == 0;
        ready_ = made_ &&
                 traffic::shell("ip link set lo up && ip link add cv0 type veth peer name cv1 netns " + name_ +
                                " && ip addr add " + kMachineSide +
                                "/24 dev cv0 && ip link set cv0 up && ip route add default via " + kGateway + " && " +
                                peer + "link set lo up && " + peer + "addr add " + kGateway + "/24 dev cv1 && " + peer +
                                "link set cv1 up && " + peer + "addr add " + server + "/32 dev lo")
                         .status == 0;
    }
    ~PeerNamespace() {
        if (made_) (void)traffic::shell("ip netns del " + name_);
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
    bool ready_ = false;
};

}  // namespace test_support
