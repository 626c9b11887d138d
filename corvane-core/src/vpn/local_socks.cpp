/*
 * Makes the port and credentials for the local SOCKS hop and writes them into both engine
 * documents. pick_local_socks_binding calls its probe until one yields a port, then draws two
 * random texts; apply_local_socks copies that one binding to each side so that they agree. The
 * probe closes its sockets before returning, so the port is merely likely to be free when an
 * engine opens it.
 */
#include "vpn/local_socks.hpp"

#include "platform/random.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>

namespace corvane_core::vpn {
namespace {

// A version-4 UUID (122 random bits) as its 32 hex digits, no hyphens.
[[nodiscard]] std::expected<std::string, CoreError> random_uuid_hex() {
    std::array<std::byte, 16> bytes{};
    if (auto drawn = platform::random::fill(bytes); !drawn)
        return std::unexpected(CoreError::Internal{"The system random generator failed: " + drawn.error()});
    // Sets the version and variant bits of the UUID and keeps the random rest: a drawn 0xff
    // becomes 0x4f here and 0xbf in byte 8.
    bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};
    bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        // The high half goes first, so 0x4f is written as "4f" and 16 bytes give 32 digits.
        out += kHex[v >> 4];
        out += kHex[v & 0xf];
    }
    return out;
}

}  // namespace

std::optional<uint16_t> probe_loopback_port() {
    asio::io_context io;
    std::error_code ec;
    const auto loopback = asio::ip::address_v4::loopback();
    asio::ip::tcp::acceptor listener(io);
    listener.open(asio::ip::tcp::v4(), ec);
    // Port 0 asks the system to choose; the number it chose is read back from local_endpoint
    // below. Each step runs only if the one before it left no error.
    if (!ec) listener.bind(asio::ip::tcp::endpoint(loopback, 0), ec);
    if (!ec) listener.listen(kSocksListenBacklog, ec);
    if (ec) return std::nullopt;
    const auto local = listener.local_endpoint(ec);
    if (ec) return std::nullopt;
    const uint16_t port = local.port();
    // The TCP listener stays open during the UDP test, so the port remains held while it is tried
    // for the second protocol. Both close when the function returns.
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), ec);
    if (!ec) udp.bind(asio::ip::udp::endpoint(loopback, port), ec);
    if (ec) return std::nullopt;
    return port;
}

std::expected<LocalSocksBinding, CoreError> pick_local_socks_binding(
    const std::function<std::optional<uint16_t>()>& probe) {
    LocalSocksBinding binding;
    // If all attempts fail, the port keeps its initial value, kDefaultSocksPort. Running out of
    // probes is therefore not an error.
    for (int attempt = 0; attempt < kSocksPortAttempts; ++attempt) {
        if (auto port = probe()) {
            binding.port = *port;
            break;
        }
    }
    auto username = random_uuid_hex();
    if (!username) return std::unexpected(std::move(username.error()));
    auto password = random_uuid_hex();
    if (!password) return std::unexpected(std::move(password.error()));
    binding.username = std::move(*username);
    binding.password = std::move(*password);
    return binding;
}

void apply_local_socks(nlohmann::json& xray, nlohmann::json& singbox, const LocalSocksBinding& b) {
    if (xray.is_object()) {
        auto inbounds = xray.find("inbounds");
        if (inbounds != xray.end() && inbounds->is_array()) {
            for (auto& inbound : *inbounds) {
                // The null default makes an entry without a protocol compare unequal to "socks",
                // so it is skipped like any other kind.
                if (!inbound.is_object() || inbound.value("protocol", nlohmann::json()) != "socks") continue;
                inbound["port"] = b.port;
                // operator[] creates a null member when there are no settings, and the next line
                // turns that into an object. Other settings already there survive; the accounts
                // list is replaced by this single account.
                auto& settings = inbound["settings"];
                if (!settings.is_object()) settings = nlohmann::json::object();
                settings["auth"] = "password";
                settings["accounts"] = nlohmann::json::array({{{"user", b.username}, {"pass", b.password}}});
            }
        }
    }
    if (singbox.is_object()) {
        auto outbounds = singbox.find("outbounds");
        if (outbounds != singbox.end() && outbounds->is_array()) {
            for (auto& outbound : *outbounds) {
                // The sing-box side of the same hop: these three values must equal those given to
                // the Xray inbound, or its login fails.
                if (!outbound.is_object() || outbound.value("type", nlohmann::json()) != "socks") continue;
                outbound["server_port"] = b.port;
                outbound["username"] = b.username;
                outbound["password"] = b.password;
            }
        }
    }
}

}  // namespace corvane_core::vpn
