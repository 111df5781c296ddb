#pragma once
// Two ends of one real QUIC connection on 127.0.0.1, each a session on its
// control stream: the exchange under test on one end, the peer (another
// exchange, or the test speaking frames itself) on the other. The sessions'
// waits run on the family's manual clock; the QUIC layer runs on the system
// clock, so moving the manual clock by hours touches only the exchange.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/async/task.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/session/reader.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::recordsync::testing {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using qor_cbor::Map;
using qor_record::entry::Entry;
using testfamily::TestFamily;

// A port that passes every call on and keeps the maps sent and received,
// with a hook that may cut the connection after a send.
class SpyPort final : public MessagePort {
 public:
  explicit SpyPort(std::unique_ptr<SessionPort> inner) : inner_(std::move(inner)) {}

  std::vector<Map> sent;
  std::vector<Map> received;
  // Called after each successful send with the map sent.
  std::function<void(SessionPort&, const Map&)> after_send;

  const DeviceId& peer() const override { return inner_->peer(); }
  asio::awaitable<std::expected<void, NetError>> send(const Map& m) override {
    auto r = co_await inner_->send(m);
    if (r) {
      sent.push_back(m);
      if (after_send) after_send(*inner_, m);
    }
    co_return r;
  }
  asio::awaitable<Received> recv() override {
    auto r = co_await inner_->recv();
    co_return keep(std::move(r));
  }
  asio::awaitable<Received> recv_within(std::chrono::nanoseconds limit,
                                        std::string_view what) override {
    auto r = co_await inner_->recv_within(limit, what);
    co_return keep(std::move(r));
  }
  asio::awaitable<std::expected<void, NetError>> send_error(
      codes::ErrorCode code, std::optional<std::uint64_t> number) override {
    auto r = co_await inner_->send_error(code, number);
    if (r) sent.push_back(msg::ErrorMsg(code, false).to_map());
    co_return r;
  }
  asio::awaitable<void> close(codes::ErrorCode code) override { co_await inner_->close(code); }
  asio::awaitable<void> fail(codes::ErrorCode code) override { co_await inner_->fail(code); }

  // The message types sent, in order.
  std::vector<std::uint64_t> sent_types() const { return types(sent); }
  std::vector<std::uint64_t> received_types() const { return types(received); }
  static std::vector<std::uint64_t> types(const std::vector<Map>& maps) {
    std::vector<std::uint64_t> out;
    for (const auto& m : maps) out.push_back(*msg::message_type(m));
    return out;
  }

 private:
  Received keep(Received r) {
    if (r && *r) received.push_back(**r);
    return r;
  }
  std::unique_ptr<SessionPort> inner_;
};

// A port to a peer that never speaks: for the parts of an exchange that
// only read and write the record.
class QuietPort final : public MessagePort {
 public:
  explicit QuietPort(DeviceId peer) : peer_(peer) {}
  const DeviceId& peer() const override { return peer_; }
  asio::awaitable<std::expected<void, NetError>> send(const Map&) override {
    co_return std::unexpected(NetError::unexpected("nothing is sent here"));
  }
  asio::awaitable<Received> recv() override { co_return Received{std::nullopt}; }
  asio::awaitable<Received> recv_within(std::chrono::nanoseconds, std::string_view) override {
    co_return Received{std::nullopt};
  }
  asio::awaitable<std::expected<void, NetError>> send_error(codes::ErrorCode,
                                                            std::optional<std::uint64_t>) override {
    co_return std::unexpected(NetError::unexpected("nothing is sent here"));
  }
  asio::awaitable<void> close(codes::ErrorCode) override { co_return; }
  asio::awaitable<void> fail(codes::ErrorCode) override { co_return; }

 private:
  DeviceId peer_;
};

inline std::vector<std::uint8_t> bytes_of(const qor_record::entry::Entry& e) {
  return {e.bytes().begin(), e.bytes().end()};
}

struct Wire : ::testing::Test {
  asio::io_context ioc;
  TestFamily f;
  std::shared_ptr<qor_clock::ManualClock> clock = f.clock;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  std::optional<qor_quic::Endpoint> a_ep, b_ep;
  std::optional<qor_quic::Connection> a_conn, b_conn;
  // The two sessions until a test takes them.
  std::optional<session::Session> a_session, b_session;

  const DeviceId home = TestFamily::id(f.home);
  const DeviceId mirror = TestFamily::id(f.mirror);
  const DeviceId viewer = TestFamily::id(f.viewer);
  const DeviceId phone = TestFamily::id(f.phone);

  Wire() { log.clear(); }
  ~Wire() override {
    a_session.reset();
    b_session.reset();
    if (a_conn) a_conn->close(0, "");
    if (b_conn) b_conn->close(0, "");
    // Each endpoint's close is seen through, however busy the machine: work
    // still queued on an endpoint when the loop goes would keep it and its
    // connections alive past the test (a leak the sanitizer reports).
    if (ioc.stopped()) ioc.restart();
    for (auto* ep : {&a_ep, &b_ep}) {
      if (!*ep) continue;
      auto closed = qor_async::spawn(ioc.get_executor(), (*ep)->close_and_wait());
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!closed.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(2ms);
    }
    ioc.run_for(50ms);
  }

  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds real_limit = 120s) {
    if (ioc.stopped()) ioc.restart();
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    return finish(h, real_limit);
  }
  void pump(std::chrono::milliseconds d = 50ms) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_for(d);
  }
  template <class T>
  T finish(qor_async::JoinHandle<T>& h, std::chrono::seconds real_limit = 120s) {
    if (ioc.stopped()) ioc.restart();
    const auto until = std::chrono::steady_clock::now() + real_limit;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(2ms);
    if (!h.is_finished()) {
      // The task may hold exchanges that the test's unwinding frees next:
      // it is ended here, not left to resume into them.
      h.abort();
      const auto drain = std::chrono::steady_clock::now() + 10s;
      while (!h.is_finished() && std::chrono::steady_clock::now() < drain) ioc.run_for(2ms);
      throw std::runtime_error("the task did not end");
    }
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Moves the manual clock in steps, letting the loop run after each.
  void advance(std::chrono::milliseconds d, std::chrono::milliseconds step = 1000ms) {
    while (d > 0ms) {
      const auto s = std::min(d, step);
      clock->advance(s);
      d -= s;
      pump(5ms);
    }
    pump(20ms);
  }

  // A connection between `a` (accepting) and `b` (dialling) with a session
  // each; a's peer is `b`, b's peer is `a`.
  void connect(DeviceId a, DeviceId b) {
    auto bind = [&](std::uint8_t k, std::vector<std::string> alpns) {
      qor_quic::EndpointConfig c;
      c.secret_key.fill(k);
      c.alpns = std::move(alpns);
      c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      c.clock = qor_clock::SystemClock::shared();
      return *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    };
    a_ep.emplace(bind(0x61, {"qor/record/1"}));
    b_ep.emplace(bind(0x62, {}));
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [in, dial] = co_await (a_ep->accept() &&
                                  b_ep->connect(a_ep->id(), a_ep->local_addrs(), "qor/record/1"));
      auto accepted = co_await in->handshake();
      a_conn.emplace(accepted->connection);
      b_conn.emplace(std::move(*dial));
      auto bi = co_await b_conn->open_bi();
      // The acceptor sees the stream once bytes arrive on it: a first frame
      // that the accepting side reads before its session starts.
      co_await frame::write_frame(bi->send, Map{}.with(0u, 0u));
      auto mine = co_await a_conn->accept_bi();
      (void)co_await frame::read_frame(mine->recv, frame::max_frame);
      session::PeerInfo to_b;
      to_b.device = b;
      session::PeerInfo to_a;
      to_a.device = a;
      a_session.emplace(to_b, *a_conn, std::move(mine->send),
                        session::spawn_reader(ioc.get_executor(), std::move(mine->recv), clock),
                        codes::Alpn::record, codes::PathClass::direct, false, clock);
      b_session.emplace(to_a, *b_conn, std::move(bi->send),
                        session::spawn_reader(ioc.get_executor(), std::move(bi->recv), clock),
                        codes::Alpn::record, codes::PathClass::direct, true, clock);
    }());
  }

  // A's exchange over a spying port; the spy stays reachable through `spy`.
  RecordExchange exchange_a(shared::SharedRecord record, DeviceId me, SpyPort** spy = nullptr) {
    auto port = std::make_unique<SpyPort>(std::make_unique<SessionPort>(std::move(*a_session)));
    a_session.reset();
    if (spy) *spy = port.get();
    return RecordExchange(std::move(port), std::move(record), clock, me);
  }
  RecordExchange exchange_b(shared::SharedRecord record, DeviceId me, SpyPort** spy = nullptr) {
    auto port = std::make_unique<SpyPort>(std::make_unique<SessionPort>(std::move(*b_session)));
    b_session.reset();
    if (spy) *spy = port.get();
    return RecordExchange(std::move(port), std::move(record), clock, me);
  }

  // The test speaking for b over b's session.
  void b_sends(const Map& m) {
    auto r = run(b_session->send(m));
    if (!r) throw std::runtime_error(r.error().message());
  }
  std::optional<Map> b_reads() {
    auto r = run(b_session->recv_within(30s, "test"));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  msg::RecordMsg b_reads_msg() {
    auto m = b_reads();
    if (!m) throw std::runtime_error("the stream ended");
    auto d = msg::RecordMsg::decode(*m);
    if (!d) throw std::runtime_error("undecodable: " + d.error().message());
    return *d;
  }
  template <class T>
  T b_reads_a() {
    auto m = b_reads_msg();
    auto* t = std::get_if<T>(&m.msg);
    if (!t) {
      throw std::runtime_error("another message came: type " +
                               std::to_string(*msg::message_type(m.to_map())));
    }
    return *t;
  }

  // A record of `me` holding everything written so far, except the
  // entries of `author` after `upto`.
  FamilyRecord holding(DeviceId me, DeviceId author, std::uint64_t upto) {
    auto r =
        FamilyRecord::make(f.identity(me), std::make_unique<qor_record::store::MemoryStorage>());
    for (const auto& [who, chain] : f.chains()) {
      std::vector<std::vector<std::uint8_t>> bytes;
      for (const auto& e : chain) {
        if (who == author && e.seq() > upto) break;
        bytes.push_back(bytes_of(e));
      }
      if (!bytes.empty()) r.receive(who, bytes, std::nullopt, clock->wall_ms());
    }
    r.recheck_held(clock->wall_ms());
    return r;
  }

  // The summary a record sends.
  static msg::Summary summary_of(const FamilyRecord& r) {
    return msg::Summary::make(summary_logs(r), r.identity().phone_mode
                                                   ? msg::Summary::kind_own_log
                                                   : msg::Summary::kind_all_logs);
  }
  static msg::Summary summary_of(const shared::SharedRecord& r) {
    return r.read([](const FamilyRecord& rec) { return summary_of(rec); });
  }
};

}  // namespace qor_net::recordsync::testing
