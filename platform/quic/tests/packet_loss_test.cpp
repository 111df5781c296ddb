// Packet loss: a large transfer through a path that loses datagrams in both
// directions (lost at the receiving socket, before the QUIC machine sees
// them) arrives whole, byte for byte.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "endpoint_access.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kTotal = std::size_t{256} << 20;

// Loses each datagram with `percent` in a hundred, from a seeded generator
// so that a failure repeats, and counts what it lost (the endpoint keeps
// it past the test's own end, so the count is shared).
std::function<bool()> lossy(int percent, std::uint32_t seed,
                            const std::shared_ptr<std::size_t>& lost) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, p = percent / 100.0, lost] {
    const bool lose = std::bernoulli_distribution(p)(*rng);
    *lost += lose ? 1 : 0;
    return lose;
  };
}

struct Case {
  int percent;
  // The endpoints' datagram size on loopback paths; 0 for the default.
  std::size_t loopback_payload;
};

class PacketLossTest : public QuicFixture, public ::testing::WithParamInterface<Case> {
 protected:
  static constexpr const char* kAlpn = "qor/test/1";
  EndpointConfig with_payload(EndpointConfig c) {
    c.transport.loopback_udp_payload = GetParam().loopback_payload;
    return c;
  }
  void TearDown() override {
    server.reset();
    client.reset();
    QuicFixture::TearDown();
  }
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
};

TEST_P(PacketLossTest, TwoHundredFiftySixMebibytesArriveWhole) {
  const int percent = GetParam().percent;
  server.emplace(bind(with_payload(config(1, {kAlpn}))));
  client.emplace(bind(with_payload(config(2, {}))));
  run([&]() -> Task<void> {
    std::vector<SocketAddr> addrs = server->local_addrs();
    auto [in, dial] = co_await (server->accept() && client->connect(server->id(), addrs, kAlpn));
    CO_ASSERT_OK(dial);
    CO_ASSERT_TRUE(in.has_value());
    auto acc = co_await in->handshake();
    CO_ASSERT_OK(acc);
    Connection& c = *dial;
    Connection& s = acc->connection;
    auto lost_here = std::make_shared<std::size_t>(0);
    auto lost_there = std::make_shared<std::size_t>(0);
    detail::EndpointAccess::set_receive_loss(*server, lossy(percent, 1, lost_there));
    detail::EndpointAccess::set_receive_loss(*client, lossy(percent, 2, lost_here));

    EXPECT_EQ(co_await move_whole(c, s, kTotal), kTotal);
    // Both directions lost some: data and acknowledgements.
    EXPECT_GT(*lost_there, 0u);
    EXPECT_GT(*lost_here, 0u);
    c.close(0, {});
  });
}

// Lost datagrams of the usual size, and lost datagrams of 16 KiB, each
// taking more with it.
INSTANTIATE_TEST_SUITE_P(Loss, PacketLossTest,
                         ::testing::Values(Case{1, 0}, Case{5, 0}, Case{1, 16384}, Case{5, 16384}),
                         [](const auto& info) {
                           return std::to_string(info.param.percent) + "pct_" +
                                  (info.param.loopback_payload ? "large" : "usual") + "_datagrams";
                         });

}  // namespace
}  // namespace qor_quic::testing
