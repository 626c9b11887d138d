#pragma once
// The far end of a WireGuard tunnel for the tunnel tests: wireguard-go in a
// network namespace the test made, with a private mount of the control
// socket folder, so that it and any other wireguard-go on the machine never
// see each other's sockets. It answers one client on the tunnel and keeps
// the tunnel alive each second.

#include "support/machine.hpp"
#include "support/mounted_over.hpp"

#include <memory>
#include <string>
#include <vector>

namespace test_support {

inline std::string wg_private_key() { return run("/bin/sh", {"-c", "wg genkey"}).out.substr(0, 44); }

inline std::string wg_public_key(const std::string& private_key) {
    return run("/bin/sh", {"-c", "printf '%s' '" + private_key + "' | wg pubkey"}).out.substr(0, 44);
}

class WireGuardPeer {
public:
    static constexpr const char* kInterface = "cvpeer0";
    static constexpr const char* kSocketFolder = "/run/wireguard";
    static constexpr uint16_t kPort = 51820;
    static constexpr std::chrono::milliseconds kStartLimit = 30s;

    // Listens on kPort in `netns` with `private_key`, for the client
    // `client_public_key` at `client_address`; its own tunnel address is
    // `address` (a /24). Its configuration and output go into `folder`.
    WireGuardPeer(const std::string& netns, const fs::path& folder, const std::string& private_key,
                  const std::string& client_public_key, const std::string& client_address, const std::string& address)
        : netns_(netns), folder_(folder) {
        const fs::path conf = folder / "peer.conf";
        write_file(conf, "[Interface]\nPrivateKey = " + private_key + "\nListenPort = " + std::to_string(kPort) +
                             "\n\n[Peer]\nPublicKey = " + client_public_key + "\nAllowedIPs = " + client_address +
                             "/32\nPersistentKeepalive = 1\n");
        const std::string socket = std::string(kSocketFolder) + "/" + kInterface + ".sock";
        const std::string script = tmpfs_over(kSocketFolder) + " && wireguard-go -f " +
                                   kInterface + " & pid=$!; for i in $(seq 500); do [ -S " + socket +
                                   " ] && break; sleep 0.02; done; wg setconf " + kInterface + " " + conf.string() +
                                   " && ip addr add " + address + "/24 dev " + kInterface + " && ip link set " +
                                   kInterface + " up && echo ready; wait $pid";
        process_ = std::make_unique<Background>(
            "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", netns, "unshare", "-m", "/bin/sh", "-c", script},
            folder / "peer.out", folder / "peer.err");
        ready_ =
            eventually([&] { return read_file(folder / "peer.out").find("ready") != std::string::npos; }, kStartLimit);
    }
    // Deleting its interface ends wireguard-go.
    ~WireGuardPeer() {
        (void)run("/bin/sh", {"-c", "ip -n " + netns_ + " link del " + kInterface + " 2>/dev/null"});
        process_->wait(10s);
    }
    WireGuardPeer(const WireGuardPeer&) = delete;
    WireGuardPeer& operator=(const WireGuardPeer&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string error_output() const { return read_file(folder_ / "peer.err"); }

private:
    std::string netns_;
    fs::path folder_;
    std::unique_ptr<Background> process_;
    bool ready_ = false;
};

}  // namespace test_support
