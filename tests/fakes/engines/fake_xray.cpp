// A fake xray-core: "run -c FILE". Reads its configuration, listens on the
// first inbound's loopback port and logs to standard output; a configuration
// it cannot use (no such inbound, a port it cannot bind) ends it with 23
// after a few log lines, as the real core does; an inbound without a port
// has its tag logged among them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

int refuse(const std::string& why, const std::string& inbound_tag = {}) {
    for (int i = 1; i <= 25; ++i) std::printf("Xray 1.0 (fake) line %d\n", i);
    if (!inbound_tag.empty()) std::printf("Xray 1.0 (fake) inbound %s\n", inbound_tag.c_str());
    std::printf("Failed to start: main: failed to load config files: [%s]: %s\n", "/tmp/xray-config.json", why.c_str());
    std::fflush(stdout);
    return 23;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") return 2;
    std::ifstream in(argv[3]);
    auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) return refuse("invalid JSON");
    const auto& inbounds = config.value("inbounds", nlohmann::json::array());
    if (!inbounds.is_array() || inbounds.empty() || !inbounds[0].contains("port") ||
        !inbounds[0]["port"].is_number_unsigned()) {
        const bool tagged = inbounds.is_array() && !inbounds.empty() && inbounds[0].is_object() &&
                            inbounds[0].contains("tag") && inbounds[0]["tag"].is_string();
        return refuse("no inbound port", tagged ? inbounds[0]["tag"].get<std::string>() : std::string());
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // It closes each connection first, which then waits on the port for a
    // while: the next core on the port takes it all the same, as real
    // servers do.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(inbounds[0]["port"].get<unsigned>()));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        return refuse("bind failed");
    }
    std::printf("[Info] socks inbound listening on 127.0.0.1:%u\n", ntohs(at.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) ::close(client);
    }
}
