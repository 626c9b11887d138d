// The two halves agree: every engine document the application builds passes
// the service's checks unchanged. The Xray and sing-box documents are the
// golden files of the application's own tests; the WireGuard and OpenVPN
// texts are configurations as the back end hands them, made into what the
// application sends.

#include "engines/openvpn_config.hpp"
#include "engines/singbox_config.hpp"
#include "engines/wireguard_config.hpp"
#include "engines/xray_config_validate.hpp"
#include "vpn/wireguard_patch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engines = corvane_service::engines;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EngineDocuments, EveryGoldenDocumentPassesTheServiceChecks) {
    const fs::path golden = fs::path(CORVANE_SOURCE_DIR) / "corvane-core/tests/vpn/golden";
    int xray = 0;
    int singbox = 0;
    for (const auto& entry : fs::directory_iterator(golden)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string text = read_whole(entry.path());
        if (name.starts_with("xray_")) {
            auto checked = engines::xray_config::validate(text);
            EXPECT_TRUE(checked.has_value()) << checked.error();
            ++xray;
        } else if (name.starts_with("singbox_")) {
            auto checked = engines::singbox_config::validate(text);
            EXPECT_TRUE(checked.has_value()) << checked.error();
            ++singbox;
        } else {
            ADD_FAILURE() << "a golden document of no known engine";
        }
    }
    EXPECT_GT(xray, 0);
    EXPECT_GT(singbox, 0);
}

TEST(EngineDocuments, WireGuardAsTheApplicationSendsItPassesTheServiceCheck) {
    const std::vector<std::string> from_back_end = {
        "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\n"
        "Endpoint = 203.0.113.10:51821\n",
        "[Interface]\r\nPrivateKey = a2V5\r\nAddress = 10.8.0.2/32, fd00::2/128\r\nDNS = 10.8.0.1\r\nMTU = 1400\r\n"
        "\r\n[Peer]\r\nPublicKey = cHVi\r\nPresharedKey = cHNr\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\n"
        "Endpoint = vpn.example:51820\r\nPersistentKeepalive = 0\r\n",
    };
    for (const auto& config : from_back_end) {
        SCOPED_TRACE(config);
        auto checked = engines::wireguard_config::sanitize(corvane_core::vpn::patch_wireguard_config(config, true));
        EXPECT_TRUE(checked.has_value()) << checked.error();
    }
}

// The application sends the back end's OpenVPN text as it is.
TEST(EngineDocuments, OpenVpnAsTheApplicationSendsItPassesTheServiceCheck) {
    const std::vector<std::string> from_back_end = {
        "client\nremote vpn.example.test 1194 udp\n",
        "client\r\ndev tun\r\nproto udp\r\nremote 198.51.100.1 1194\r\nresolv-retry infinite\r\nnobind\r\n"
        "persist-key\r\npersist-tun\r\nremote-cert-tls server\r\ncipher AES-256-GCM\r\nauth SHA256\r\n"
        "redirect-gateway def1\r\nblock-outside-dns\r\nverb 3\r\nkey-direction 1\r\n<ca>\r\nMIIB\r\n</ca>\r\n"
        "<tls-auth>\r\nAAAA\r\n</tls-auth>\r\n",
    };
    for (const auto& config : from_back_end) {
        SCOPED_TRACE(config);
        auto checked = engines::openvpn_config::check(config);
        EXPECT_TRUE(checked.has_value()) << checked.error();
    }
}

}  // namespace
