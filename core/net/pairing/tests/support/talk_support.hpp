#pragma once
// A real Photo home node of a test family on 127.0.0.1 whose waits run on
// the family's manual clock, and joining devices that reach it over real
// QUIC: scripted ones that speak the pairing messages by hand, and the
// joining side itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_access.hpp"
#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/crypto/pairing/pairing.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/pairing/join.hpp"
#include "qor/net/pairing/talk.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::pairing::testing {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using testfamily::TestFamily;

inline node::NetConfig loopback_config(std::string name = "Photo home") {
  node::NetConfig c = node::NetConfig::computer(1, std::move(name));
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  c.transport_clock = qor_clock::SystemClock::shared();
  return c;
}

// A scripted joining device: its connection and its one stream.
struct Scripted {
  qor_quic::Connection conn;
  qor_quic::BiStream bi;
  std::optional<qor_crypto::pairing::PhonePairing> spake;
  std::optional<qor_crypto::pairing::PhonePairing::Finished> proved;
};

struct TalkFixture : ::testing::Test {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  std::shared_ptr<qor_clock::ManualClock> clock = f.clock;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  shared::SharedRecord record{f.record_for(TestFamily::id(f.home))};
  std::vector<qor_quic::Endpoint> eps;
  std::vector<node::Node> nodes;

  TalkFixture() { log.clear(); }
  ~TalkFixture() override {
    for (auto& e : eps) e.close();
    for (auto& n : nodes) (void)rt.spawn(n.shutdown_within(5s)).wait_blocking();
  }

  template <class T>
  T run(asio::awaitable<T> a, const char* where = __builtin_FUNCTION()) {
    auto h = rt.spawn(std::move(a));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (!h.is_finished()) throw std::runtime_error(std::string("the task did not end: ") + where);
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the task failed: " + r.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Waits (in real time, for the nodes' own tasks) until `done` holds.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Moves the manual clock in steps, giving the network real time between
  // them, as a running program's clock would.
  void walk(std::chrono::milliseconds total, std::chrono::milliseconds step = 1000ms) {
    for (auto done = 0ms; done < total; done += step) {
      clock->advance(std::min(step, total - done));
      std::this_thread::sleep_for(15ms);
    }
  }

  node::Node start_node(const qor_crypto::device::SharedDeviceKeys& keys, shared::SharedRecord rec,
                        std::string name = "Photo home") {
    auto n = run(
        node::Node::start_with(loopback_config(std::move(name)), {}, keys, std::move(rec), clock));
    if (!n) throw std::runtime_error(n.error().message());
    nodes.push_back(*n);
    return *n;
  }
  node::Node start_home() { return start_node(f.home_keys, record); }

  // A bare endpoint of a joining device, on the system clock.
  qor_quic::Endpoint endpoint_of(const qor_crypto::device::DeviceKeys& keys,
                                 std::chrono::milliseconds keep_alive = 5000ms) {
    auto c = endpoint::free_builder(keys, false, {}, qor_clock::SystemClock::shared());
    c.transport.keep_alive = keep_alive;
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = qor_quic::Endpoint::bind(rt.executor(), c);
    if (!ep) throw std::runtime_error(ep.error().message());
    eps.push_back(*ep);
    return *ep;
  }
  // Outgoing datagrams are lost from the moment `mute` is set.
  qor_quic::Endpoint muted_endpoint_of(const qor_crypto::device::DeviceKeys& keys,
                                       const std::shared_ptr<std::atomic<bool>>& mute) {
    auto ep = endpoint_of(keys);
    qor_quic::detail::EndpointAccess::set_send_loss(ep, [mute] { return mute->load(); });
    return ep;
  }
  qor_quic::Connection connect(qor_quic::Endpoint& ep, const node::Node& home) {
    auto c = run(ep.connect(home.ctx()->device, home.bound_addrs(), "qor/pair/1"));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
  Scripted scripted(qor_quic::Endpoint& ep, const node::Node& home) {
    auto c = connect(ep, home);
    auto bi = run(c.open_bi());
    if (!bi) throw std::runtime_error(bi.error().message());
    return Scripted{c, std::move(*bi), std::nullopt, std::nullopt};
  }

  void send(Scripted& s, const msg::PairMsg& m) {
    auto r = run(frame::write_frame(s.bi.send, m.to_map()));
    if (!r) throw std::runtime_error(r.error().message());
  }
  void send_raw(Scripted& s, std::vector<std::uint8_t> bytes) {
    (void)run(s.bi.send.write_all(bytes));
  }
  // The next message from the Photo home; none at the end of its stream or
  // on a failure.
  std::optional<msg::PairMsg> read(Scripted& s) {
    auto r = run(frame::read_frame(s.bi.recv, frame::max_frame));
    if (!r || !*r) return std::nullopt;
    auto m = msg::PairMsg::decode(**r);
    if (!m) throw std::runtime_error("not a pairing message");
    return *m;
  }
  // The reason of the PairAbort the Photo home sent next.
  std::optional<std::uint64_t> aborted_with(Scripted& s) {
    auto m = read(s);
    if (!m) return std::nullopt;
    const auto* a = std::get_if<msg::PairAbort>(&m->msg);
    if (a == nullptr) return std::nullopt;
    return a->reason.code();
  }
  std::uint64_t closed_with(const qor_quic::Connection& c) { return run(c.closed()).reason.code; }

  PairingOffer open_code(const node::Node& home) {
    auto o = home.open_pairing(std::vector<addrbook::SocketAddr>{});
    if (!o) throw std::runtime_error(o.error().message());
    return std::move(*o);
  }
  // The link a device reads, with the home's loopback address.
  static qor_crypto::qr::PairingLink link_of(const PairingOffer& offer, const node::Node& home) {
    auto l = offer.link();
    if (!l) throw std::runtime_error("no link");
    l->addresses.clear();
    for (const auto& a : home.bound_addrs()) {
      l->addresses.push_back(qor_crypto::qr::SocketAddress::v4({127, 0, 0, 1}, a.port()));
    }
    return std::move(*l);
  }

  msg::PairHello hello(Scripted& s, const qor_crypto::qr::PairingLink& link, const DeviceId& me) {
    auto p = qor_crypto::pairing::PhonePairing::start(
        link.secret, link.family, qor_crypto::ids::PublicKey::from_device_id(me), link.device);
    if (!p) throw std::runtime_error("no start");
    msg::PairHello h;
    h.family = link.family;
    h.session = link.secret.session_id(link.family).bytes();
    h.spake = p->share();
    s.spake.emplace(std::move(*p));
    return h;
  }
  // Sends PairHello and checks PairAnswer: the attempt is running.
  void greet(Scripted& s, const qor_crypto::qr::PairingLink& link, const DeviceId& me) {
    send(s, msg::PairMsg{hello(s, link, me)});
    auto m = read(s);
    ASSERT_TRUE(m);
    const auto* a = std::get_if<msg::PairAnswer>(&m->msg);
    ASSERT_NE(a, nullptr);
    auto done = std::move(*s.spake).finish(a->spake, a->confirmation);
    ASSERT_TRUE(done);
    s.proved = *done;
  }
  msg::PairJoin join_of(const Scripted& s, const qor_crypto::device::DeviceKeys& keys,
                        std::uint64_t kind = 2) {
    msg::PairJoin j;
    j.confirmation = s.proved->confirmation;
    j.box_key = keys.x25519_public();
    j.kind = kind;
    j.platform = kind == 2 ? testfamily::kComputerPlatform : testfamily::kPhonePlatform;
    j.device_name = kind == 2 ? "Study" : "Ben's phone";
    j.model = kind == 2 ? "Desktop" : "Pixel 8";
    return j;
  }
  // Greets, describes itself and waits for PairWaiting: the code is shown.
  msg::PairWaiting shown(Scripted& s, const qor_crypto::qr::PairingLink& link,
                         const qor_crypto::device::DeviceKeys& keys,
                         const std::function<void(msg::PairJoin&)>& tweak = {}) {
    greet(s, link, keys.device_id());
    auto j = join_of(s, keys);
    if (tweak) tweak(j);
    send(s, msg::PairMsg{std::move(j)});
    auto m = read(s);
    if (!m || !std::holds_alternative<msg::PairWaiting>(m->msg)) {
      throw std::runtime_error("no PairWaiting");
    }
    return std::get<msg::PairWaiting>(m->msg);
  }

  std::optional<PairingStatus> status_of(const node::Node& home) { return home.pairing_status(); }
  bool state_is(const node::Node& home, SessionState s) {
    return eventually([&] {
      auto st = home.pairing_status();
      return st && st->state == s;
    });
  }
  // Waits until `n` pair connections wait for their first message.
  bool pending(const node::Node& home, std::size_t n) {
    return eventually([&] { return home.ctx()->pairings.handshakes->size() == n; });
  }
};

}  // namespace qor_net::pairing::testing
