// The latency probe against real listeners on the loopback addresses; the
// probe ports come through the context.

#include "support/app_fixture.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

using namespace app_test;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// Accepts connections (the kernel completes them; nobody reads).
class Listener {
public:
    explicit Listener(const asio::ip::address& address) : acceptor_(io_, {address, 0}) {}
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

class Ping : public AppTest {
protected:
    Listener v4{asio::ip::address_v4::loopback()};
    Listener v6{asio::ip::address_v6::loopback()};
    uint16_t closed = fake_backend::closed_loopback_port();

    json answer(const json& ips) { return json::parse(ok("ping_servers", json{{"ips", ips}})); }
};

TEST_F(Ping, TheSecondPortAnswersWhenTheFirstRefuses) {
    ping.ports = {closed, v4.port()};
    const auto results = answer({"127.0.0.1"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ip"], "127.0.0.1");
    EXPECT_TRUE(results[0]["rtt_ms"].is_number_unsigned());
    EXPECT_LT(results[0]["rtt_ms"].get<uint32_t>(), 2000u);
}

TEST_F(Ping, EveryEntryAnswersInListOrderAndTheAddressComesBackAsSent) {
    ping.ports = {v4.port(), closed};
    const auto results = answer({"127.0.0.1", "", "localhost", "127.0.0.1", "not an address"});
    ASSERT_EQ(results.size(), 5u);
    const char* ips[] = {"127.0.0.1", "", "localhost", "127.0.0.1", "not an address"};
    const bool answered[] = {true, false, true, true, false};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i]["ip"], ips[i]);
        EXPECT_EQ(results[i]["rtt_ms"].is_null(), !answered[i]) << i;
    }
    EXPECT_EQ(answer(json::array()), json::array());
}

TEST_F(Ping, AnIpv6AddressIsReachedBareOrInBrackets) {
    ping.ports = {v6.port(), closed};
    EXPECT_EQ(ok("ping_servers", json{{"ips", {"::1"}}}).substr(0, 22), R"([{"ip":"::1","rtt_ms":)");
    const auto results = answer({"::1", "[::1]"});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["ip"], "[::1]");
    EXPECT_TRUE(results[0]["rtt_ms"].is_number());
    EXPECT_TRUE(results[1]["rtt_ms"].is_number());
}

TEST_F(Ping, NothingListeningGivesNull) {
    ping.ports = {closed, closed};
    EXPECT_EQ(ok("ping_servers", json{{"ips", {"127.0.0.1"}}}), R"([{"ip":"127.0.0.1","rtt_ms":null}])");
}

}  // namespace
