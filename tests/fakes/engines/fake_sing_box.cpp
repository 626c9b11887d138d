// A fake sing-box: "run -c FILE". Creates the TUN interface of its first
// tun inbound (its interface_name) through /dev/net/tun and keeps it while
// it runs; SIGTERM ends it. The first inbound's tag steers it for tests:
// "exit" ends it at once with 3, "no-tun" runs without an interface,
// "stubborn" ignores SIGTERM, "persistent" leaves its interface behind
// when it ends (as a Wintun adapter outlives its process).

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") return 2;
    std::ifstream in(argv[3]);
    auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) return 1;
    nlohmann::json inbound = nlohmann::json::object();
    if (config.contains("inbounds") && config["inbounds"].is_array() && !config["inbounds"].empty()) {
        inbound = config["inbounds"][0];
    }
    const std::string tag = inbound.value("tag", "");
    std::fprintf(stderr, "INFO sing-box (fake) started, tag %s\n", tag.c_str());
    if (tag == "exit") {
        std::fprintf(stderr, "FATAL start service: fake refusal\n");
        return 3;
    }
    if (tag == "stubborn") ::signal(SIGTERM, SIG_IGN);
    int tun = -1;
    if (tag != "no-tun") {
        tun = ::open("/dev/net/tun", O_RDWR);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, inbound.value("interface_name", "corvane-tun").c_str(), IFNAMSIZ - 1);
        if (tun < 0 || ::ioctl(tun, TUNSETIFF, &request) != 0) {
            std::fprintf(stderr, "FATAL open tun: %s\n", std::strerror(errno));
            return 1;
        }
        if (tag == "persistent" && ::ioctl(tun, TUNSETPERSIST, 1) != 0) {
            std::fprintf(stderr, "FATAL persist tun: %s\n", std::strerror(errno));
            return 1;
        }
    }
    for (;;) ::pause();
}
