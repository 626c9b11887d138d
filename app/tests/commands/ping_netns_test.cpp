// The latency probe's limit against an address whose connection attempts
// the network drops without an answer: the tests of this program re-run
// themselves inside a network namespace of their own, where nftables drops
// every TCP packet to one documentation address on the loopback.

#include "platform/process.hpp"
#include "support/app_fixture.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace app_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInsideMarker = "CORVANE_TEST_INSIDE_NETNS";
constexpr auto kInnerRunLimit = std::chrono::seconds(120);
constexpr const char* kSilentAddress = "192.0.2.2";

bool inside() { return std::getenv(kInsideMarker) != nullptr; }

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(PingLimit, RunsInsideAFreshNetworkNamespace) {
    if (inside()) GTEST_SKIP() << "this is the inner run";
    char name[] = "/tmp/cvpnXXXXXX";
    const fs::path dir = ::mkdtemp(name);
    const std::string script = std::string("ip link set lo up && ip addr add ") + kSilentAddress +
                               "/32 dev lo && nft add table inet silent && "
                               "nft 'add chain inet silent in { type filter hook input priority 0; }' && "
                               "nft add rule inet silent in ip daddr " +
                               kSilentAddress + " meta l4proto tcp drop && exec \"$1\" --gtest_filter='InNamespace.*'";
    auto self = platform::process::current_executable();
    ASSERT_TRUE(self);
    platform::process::SpawnOptions options;
    options.program = "unshare";
    options.args = {"--net", "--", "/bin/sh", "-c", script, "sh", self->string()};
    options.stdout_stream = platform::process::Stdio::file(dir / "out");
    options.stderr_stream = platform::process::Stdio::file(dir / "err");
    ::setenv(kInsideMarker, "1", 1);
    auto child = platform::process::spawn(options);
    ::unsetenv(kInsideMarker);
    ASSERT_TRUE(child) << child.error().text;
    auto ended = child->process().wait_exit_for(kInnerRunLimit);
    if (!ended || !*ended) (void)child->terminate();
    const auto code = child->wait();
    const std::string log = read(dir / "out") + read(dir / "err");
    EXPECT_EQ(code.value_or(99), 0u) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
    fs::remove_all(dir);
}

class InNamespace : public AppTest {};

// Each port gets the limit; an address that never answers comes back with
// no time, the others are not held up by it.
TEST_F(InNamespace, AnAddressWhoseConnectionsAreDroppedHasNoTime) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    ping.ports = {listener.local_endpoint().port(), listener.local_endpoint().port()};
    ping.limit = std::chrono::milliseconds(300);
    const auto results = json::parse(ok("ping_servers", json{{"ips", {kSilentAddress, "127.0.0.1"}}}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (json{{"ip", kSilentAddress}, {"rtt_ms", nullptr}}));
    EXPECT_TRUE(results[1]["rtt_ms"].is_number_unsigned()) << results.dump();
}
