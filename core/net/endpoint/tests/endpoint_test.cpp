// The endpoint's settings and the questions asked of its connections: on
// scripted path lists, on a real connection over 127.0.0.1, and in a
// network namespace the test makes with twenty addresses on one interface
// (one end of a veth pair: this kernel has no dummy interfaces).

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/netns.hpp"

namespace qor_net::endpoint {
namespace {

namespace asio = qor_async::asio;
using codes::Alpn;
using codes::PathClass;
using qor_quic::PathInfo;
using qor_quic::PathList;
using qor_quic::RelayAddr;
using qor_quic::SocketAddr;

qor_crypto::device::SharedDeviceKeys keys(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return qor_crypto::device::DeviceRootSecret::from_bytes(s).device_keys();
}

SocketAddr udp(const char* ip, std::uint16_t port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

TEST(Endpoint, TransportProfiles) {
  const auto accepting = transport_config_with(true, true);
  EXPECT_EQ(accepting.idle_timeout, std::chrono::milliseconds(60'000));
  EXPECT_EQ(accepting.keep_alive, std::chrono::milliseconds(5'000));
  EXPECT_EQ(accepting.peer_bidi_streams, 64u);
  EXPECT_EQ(accepting.peer_uni_streams, 8u);
  EXPECT_EQ(accepting.stream_receive_window, 1'048'576u);
  EXPECT_EQ(accepting.receive_window, 16'777'216u);
  EXPECT_TRUE(accepting.segmentation_offload);

  const auto dialling = transport_config_with(false, false);
  EXPECT_EQ(dialling.peer_bidi_streams, 1u);
  EXPECT_EQ(dialling.peer_uni_streams, 0u);
  EXPECT_EQ(dialling.stream_receive_window, 2'097'152u);
  EXPECT_EQ(dialling.receive_window, 8'388'608u);
  EXPECT_FALSE(dialling.segmentation_offload);

  // The builder takes the device's own key and offload on.
  const auto k = keys(3);
  const auto b = free_builder(*k, false, {}, qor_clock::SystemClock::shared());
  EXPECT_EQ(qor_quic::public_key_of(b.secret_key), k->device_id());
  EXPECT_TRUE(b.transport.segmentation_offload);
  EXPECT_EQ(b.transport.peer_bidi_streams, 1u);
}

TEST(Endpoint, AcceptedProtocols) {
  EXPECT_TRUE(accepted_alpns(false, std::vector<Alpn>{Alpn::backup}).empty());
  EXPECT_EQ(accepted_alpns(true, {}),
            (std::vector<std::string>{"qor/pair/1", "qor/record/1", "qor/drop/1"}));
  EXPECT_EQ(accepted_alpns(true, std::vector<Alpn>{Alpn::backup, Alpn::fetch}),
            (std::vector<std::string>{"qor/pair/1", "qor/record/1", "qor/drop/1", "qor/backup/1",
                                      "qor/fetch/1"}));
  EXPECT_EQ(accepted_alpns(true, std::vector<Alpn>{Alpn::record, Alpn::diag}),
            (std::vector<std::string>{"qor/pair/1", "qor/record/1", "qor/drop/1", "qor/diag/1"}));
}

TEST(Endpoint, PathsOfAConnection) {
  const PathInfo direct{1, udp("198.51.100.2", 47801), udp("198.51.100.1", 47801), {}};
  const PathInfo relayed{2, RelayAddr{"https://relay.example/"}, udp("198.51.100.1", 47801), {}};
  const PathInfo relayed2{3, RelayAddr{"https://other.example/"}, udp("198.51.100.1", 47801), {}};
  struct Case {
    const char* name;
    PathList paths;
    PathClass live;
    std::optional<std::string> selected;
  };
  const Case cases[] = {
      {"no path", {}, PathClass::direct, std::nullopt},
      {"only relayed, none selected",
       {{relayed, relayed2}, std::nullopt},
       PathClass::relayed,
       std::nullopt},
      {"direct and relayed, none selected",
       {{direct, relayed}, std::nullopt},
       PathClass::direct,
       std::nullopt},
      {"relayed selected", {{direct, relayed}, 2}, PathClass::relayed, std::nullopt},
      {"direct selected", {{direct, relayed}, 1}, PathClass::direct, "198.51.100.2:47801"},
      {"a selected id that is gone", {{relayed}, 9}, PathClass::relayed, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_path(c.paths), c.live) << c.name;
    const auto sel = selected_addr(c.paths);
    EXPECT_EQ(sel ? std::optional(addrbook::addr_text(*sel)) : std::nullopt, c.selected) << c.name;
  }
}

TEST(Endpoint, AddressFormsRoundTrip) {
  for (const char* text : {"198.51.100.9:47801", "[2001:db8::1]:9", "[fe80::1%3]:47801"}) {
    const auto book = addrbook::parse_addr(text);
    ASSERT_TRUE(book) << text;
    EXPECT_EQ(to_book(to_quic(*book)), *book) << text;
    EXPECT_EQ(addrbook::addr_text(to_book(to_quic(*book))), text);
  }
  auto flow = *addrbook::parse_addr("[2001:db8::1]:9");
  flow.flow_info = 77;
  EXPECT_EQ(to_book(to_quic(flow)), flow);
}

TEST(Endpoint, RealConnectionLogsItsPaths) {
  auto& log = qor_testkit::LogCapture::get("qor_net::");
  log.clear();
  asio::io_context ioc;
  auto clock = qor_clock::SystemClock::shared();
  const auto server_keys = keys(4);
  const auto client_keys = keys(5);
  const BindSettings on_loopback = [] {
    BindSettings s;
    s.ipv4 = {127, 0, 0, 1};
    s.port = 0;
    s.tries = 0;
    s.ipv6 = false;
    return s;
  }();
  std::optional<qor_quic::Endpoint> server, client;
  bool done = false;

  auto body = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await bind(accepted_alpns(true, {}), *server_keys, on_loopback, true, clock);
    auto c = co_await bind({}, *client_keys, on_loopback, false, clock);
    if (!s || !c) {
      ADD_FAILURE() << "bind";
      co_return;
    }
    server.emplace(std::move(*s));
    client.emplace(std::move(*c));
    auto [in, dial] = co_await (
        server->accept() && client->connect(server->id(), server->local_addrs(), "qor/record/1"));
    if (!in || !dial) {
      ADD_FAILURE() << "connect";
      co_return;
    }
    auto accepted = co_await in->handshake();
    if (!accepted) {
      ADD_FAILURE() << "handshake";
      co_return;
    }
    EXPECT_EQ(live_path(*dial), PathClass::direct);
    const auto sel = selected_addr(*dial);
    EXPECT_TRUE(sel);
    if (sel) {
      EXPECT_EQ(addrbook::addr_text(*sel), qor_quic::to_string(server->local_addrs()[0]));
    }
    log_path_changes(ioc.get_executor(), *dial, server->id(), Alpn::record);
    dial->close(0, "");
    server->close();
    client->close();
    done = true;
  };
  asio::co_spawn(ioc, body(), asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  const auto opened = log.with_message("path opened");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0].fields.at("peer"), server_keys->device_id().short_text());
  EXPECT_EQ(opened[0].fields.at("alpn"), "record");
  EXPECT_FALSE(log.with_message("path selected").empty());
}

TEST(Endpoint, AnnouncedAddressesInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (!qor_testkit::have_tool("/usr/bin/nsenter")) GTEST_SKIP() << "no nsenter here";
  qor_testkit::NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespaces here";
  for (const char* step : {"ip link set lo up", "ip link add d0 type veth peer name d1",
                           "ip link set d0 up", "ip link set d1 up"}) {
    ASSERT_EQ(ns.sh(step), "");
  }
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(ns.sh("ip addr add 198.51.100." + std::to_string(i) + "/24 dev d0"), "");
  }
  const auto k = keys(6);
  ns.call([&] {
    asio::io_context ioc;
    auto bind_on = [&](const char* ip) {
      auto c = free_builder(*k, true, {}, qor_clock::SystemClock::shared());
      c.ipv4 = udp(ip, 0);
      return qor_quic::Endpoint::bind(ioc.get_executor(), std::move(c));
    };
    auto any = bind_on("0.0.0.0");
    ASSERT_TRUE(any) << any.error().message();
    const auto announced = announce_addrs(*any);
    ASSERT_EQ(announced.size(), kMaxAnnounced);
    for (const auto& a : announced) {
      EXPECT_EQ(a.port, any->local_addrs()[0].port());
      EXPECT_TRUE(addrbook::is_dialable(a));
    }
    // Known and bound at once: listed once.
    auto one = bind_on("198.51.100.5");
    ASSERT_TRUE(one) << one.error().message();
    const auto single = announce_addrs(*one);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(addrbook::addr_text(single[0]),
              "198.51.100.5:" + std::to_string(one->local_addrs()[0].port()));
    any->close();
    one->close();
    ioc.poll();
  });
}

}  // namespace
}  // namespace qor_net::endpoint
