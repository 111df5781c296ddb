// Starting and stopping a node of a real family on 127.0.0.1.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "node_support.hpp"
#include "qor/testkit/ports.hpp"

namespace qor_net::node {
namespace {

using namespace std::chrono_literals;
using codes::Alpn;
using testfamily::TestFamily;
using testing::loopback_config;
using testing::NodeFixture;

// Handlers are only kept, never called, until the node serves sessions; a
// session handler cannot be written before the session type exists. These
// stand for two handlers by their addresses alone and are never used.
std::shared_ptr<SessionHandler> handler_tag(int n) {
  static char tags[4];
  return std::shared_ptr<SessionHandler>(std::shared_ptr<void>(),
                                         reinterpret_cast<SessionHandler*>(&tags[n]));
}

bool port_free(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

TEST(NetConfig, ComputerDefaults) {
  const NetConfig c = NetConfig::computer(2, "Study");
  EXPECT_EQ(c.name, "Study");
  EXPECT_TRUE(c.features.empty());
  EXPECT_EQ(c.ipv4, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(c.port, 47801);
  EXPECT_EQ(c.tries, 20);
  EXPECT_TRUE(c.ipv6);
  EXPECT_FALSE(c.config_flag);
  EXPECT_TRUE(c.announce);
  EXPECT_EQ(c.device_kind, 2);
}

TEST_F(NodeFixture, AnotherDevicesRecordFailsBeforeAnyBind) {
  shared::SharedRecord mirrors{f.record_for(TestFamily::id(f.mirror))};
  NetConfig config = loopback_config();
  config.port = qor_testkit::free_udp_port();
  auto n = run(Node::start_with(config, {}, f.home_keys, mirrors, clock));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "family record: the family record belongs to another device");
  EXPECT_TRUE(port_free(config.port));
}

// What a dialler finds the node accepting on each protocol.
struct Probe {
  NodeFixture& fx;
  std::optional<qor_quic::Endpoint> client;

  explicit Probe(NodeFixture& f) : fx(f) {
    qor_quic::EndpointConfig c;
    c.secret_key.fill(0x44);
    c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    c.clock = f.clock;
    client.emplace(*qor_quic::Endpoint::bind(f.rt.executor(), c));
  }
  ~Probe() { client->close(); }

  // True when the node took the protocol. A connection the node closes at
  // once (code 0: pair, or a protocol without a handler) may be closed
  // before the dialler's own handshake is through.
  bool accepts(const Node& node, Alpn alpn) {
    auto r =
        fx.run(client->connect(node.ctx()->device, node.bound_addrs(), std::string(alpn.alpn())));
    if (!r && r.error().kind() == qor_quic::ErrorKind::connect_failed) {
      EXPECT_NE(r.error().message().find("closed the connection with code 0"), std::string::npos)
          << r.error().message();
      return true;
    }
    if (!r) {
      EXPECT_EQ(r.error().kind(), qor_quic::ErrorKind::alpn_refused) << r.error().message();
      return false;
    }
    r->close(0, "");
    (void)fx.run(r->closed());
    return true;
  }
};

TEST_F(NodeFixture, HandlersAndAcceptedProtocols) {
  auto first = handler_tag(0);
  auto second = handler_tag(1);
  auto node = started(loopback_config(), {{Alpn::record, first},
                                          {Alpn::backup, first},
                                          {Alpn::pair, first},
                                          {Alpn::drop, first},
                                          {Alpn::fetch, first},
                                          {Alpn::backup, second}});
  const auto& handlers = node.ctx()->handlers;
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers.at(Alpn::backup), second);
  EXPECT_EQ(handlers.at(Alpn::fetch), first);
  EXPECT_EQ(node.ctx()->device, TestFamily::id(f.home));
  EXPECT_EQ(node.ctx()->family, f.genesis->family());

  Probe probe(*this);
  for (const Alpn a : {Alpn::pair, Alpn::record, Alpn::drop, Alpn::backup, Alpn::fetch}) {
    EXPECT_TRUE(probe.accepts(node, a)) << a.name();
  }
  for (const Alpn a : {Alpn::replica, Alpn::diag}) EXPECT_FALSE(probe.accepts(node, a)) << a.name();
  stop(node);
}

TEST_F(NodeFixture, NoAnnounceAcceptsNothing) {
  NetConfig config = loopback_config();
  config.announce = false;
  auto node = started(config, {{Alpn::backup, handler_tag(2)}});
  Probe probe(*this);
  for (const Alpn a : {Alpn::pair, Alpn::record, Alpn::backup}) {
    EXPECT_FALSE(probe.accepts(node, a)) << a.name();
  }
  stop(node);
}

TEST_F(NodeFixture, ShutdownWaitsForTheLoop) {
  auto node = started();
  auto finished = node.finished();
  EXPECT_FALSE(finished.borrow());
  // Zero time: true only when the loop had already ended when it looked.
  const bool at_once = run(node.shutdown_within(0s));
  if (!at_once) {
    while (!finished.borrow()) EXPECT_TRUE(run(finished.changed()));
  }
  EXPECT_TRUE(finished.borrow());
  EXPECT_TRUE(run(node.shutdown_within(0s)));
  EXPECT_TRUE(run(node.shutdown_within(0s)));
  EXPECT_TRUE(node.ctx()->endpoint.is_closed());
}

TEST_F(NodeFixture, WeakNodeLivesAsLongAsTheLoop) {
  WeakNode weak;
  {
    auto node = started();
    weak = node.downgrade();
  }
  // No Node is held: the accept loop keeps the node.
  auto again = weak.upgrade();
  ASSERT_TRUE(again);
  stop(*again);
  again.reset();
  // The loop lets go of the node as it ends.
  for (int i = 0; i < 200 && weak.upgrade(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(weak.upgrade());
}

TEST_F(NodeFixture, SmallOperations) {
  auto node = started();
  EXPECT_EQ(node.bound_addrs().size(), 1u);
  EXPECT_TRUE(node.announce_addrs().empty());  // loopback is not for peers

  EXPECT_FALSE(node.ctx()->library_bytes());
  node.set_library_bytes(
      std::make_shared<const LibraryBytes>([] { return std::optional<std::uint64_t>(42); }));
  EXPECT_EQ(node.ctx()->library_bytes(), 42u);

  EXPECT_FALSE(node.last_round());
  node.note_round_done();
  EXPECT_TRUE(node.last_round());

  addrbook::AddressBook book;
  book.learn(TestFamily::id(f.mirror), *addrbook::parse_addr("198.51.100.3:47801"), 2, 1000);
  node.set_address_book(book);
  EXPECT_EQ(node.address_book().devices(), book.devices());

  // A loaded ledger is merged, not swapped in.
  node.ctx()->ledger.touch(TestFamily::id(f.mirror), 5000);
  pathcount::PathLedger loaded;
  loaded.touch(TestFamily::id(f.viewer), 6000);
  node.set_path_ledger(loaded);
  EXPECT_EQ(node.ctx()->ledger.contacts().size(), 2u);

  record.note_clock(TestFamily::id(f.mirror), true, 7);
  EXPECT_EQ(node.clock_skewed_peers(),
            (std::vector<std::pair<DeviceId, std::uint64_t>>{{TestFamily::id(f.mirror), 7}}));
  auto peers = node.subscribe_peers();
  node.ctx()->peers.send(TestFamily::id(f.viewer));
  EXPECT_EQ(peers.try_recv(), TestFamily::id(f.viewer));
  stop(node);
}

}  // namespace
}  // namespace qor_net::node
