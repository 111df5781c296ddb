#pragma once
// A serving side and a pulling side of one replica session over a real QUIC
// connection on 127.0.0.1. The sessions' waits run on manual clocks (one
// each, so that moving the serving side's time leaves the puller's alone);
// the connection itself runs on the system clock. The pulling side is
// scripted by the test; its file streams are read whole.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "qor/async/task.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/session/session.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/replica/confirm.hpp"
#include "qor/transfer/replica/handler.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace replica_test {

using namespace std::chrono_literals;
using namespace qor_transfer::replica;
namespace asio = qor_async::asio;
namespace rm = qor_transfer::replica_msg;
namespace fs = std::filesystem;
using qor_cbor::Map;
using qor_net::session::PeerInfo;

// The role codes of the family record (role + 1).
inline constexpr std::uint64_t kHomeCode = 1, kMirrorCode = 2, kViewerCode = 3, kPhoneCode = 4;

inline Hash32 hash_n(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  h.bytes[31] = 0x5a;
  return h;
}

// What the serving side reads, set by the test; lookups can be made to fail.
class TestSource final : public ReplicaSource {
 public:
  std::vector<ReplicaItem> items;
  std::vector<ReplicaItem> carried;
  std::map<Hash32, fs::path> originals;
  std::map<Hash32, fs::path> carry_files;
  std::map<std::pair<Hash32, std::uint32_t>, fs::path> previews;
  std::map<Hash32, bool> held;
  bool items_fail = false;
  bool lookups_fail = false;
  mutable std::mutex mu;
  mutable std::vector<Hash32> freed;

  Result<std::vector<ReplicaItem>> replica_items() const override {
    if (items_fail) return std::unexpected(IndexError(IndexError::Invalid{"broken"}));
    return items;
  }
  Result<std::vector<ReplicaItem>> carry_items() const override { return carried; }
  Result<std::optional<fs::path>> original_file(const Hash32& h) const override {
    if (lookups_fail) return std::unexpected(IndexError(IndexError::Invalid{"broken"}));
    auto it = originals.find(h);
    if (it == originals.end()) return std::optional<fs::path>();
    return std::optional<fs::path>(it->second);
  }
  std::optional<fs::path> carry_file(const Hash32& h) const override {
    auto it = carry_files.find(h);
    if (it == carry_files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<fs::path> preview_file(const Hash32& h, std::uint32_t px) const override {
    auto it = previews.find({h, px});
    if (it == previews.end()) return std::nullopt;
    return it->second;
  }
  Result<bool> holds(const Hash32& h) const override {
    if (lookups_fail) return std::unexpected(IndexError(IndexError::Invalid{"broken"}));
    auto it = held.find(h);
    return it != held.end() && it->second;
  }
  qor_library::core::carry::CarryFreed carry_free(const Hash32& h) const override {
    std::lock_guard l(mu);
    freed.push_back(h);
    auto it = carry_files.find(h);
    if (it == carry_files.end()) return {0, 0, 0};
    return {1, fs::file_size(it->second), 0};
  }
};

// One file stream as the puller read it.
struct GotFile {
  rm::FileHeader header;
  std::string bytes;
  std::optional<std::uint64_t> reset;  // the stream's reset code
  bool ended = false;                  // finished by the sender
};

class SessionPair {
 public:
  asio::io_context ioc;
  std::shared_ptr<qor_clock::ManualClock> clock;  // the serving side's
  std::shared_ptr<qor_clock::ManualClock> pclock = qor_clock::ManualClock::shared();
  std::optional<qor_quic::Endpoint> home_ep, puller_ep;
  std::optional<qor_quic::Connection> pconn;
  std::optional<qor_net::session::Session> home;  // until the handler takes it
  std::optional<qor_net::session::Session> puller;
  // Where the puller dials the home, when not the home's own address.
  std::optional<std::vector<qor_quic::SocketAddr>> dial_to;

  explicit SessionPair(std::shared_ptr<qor_clock::ManualClock> serving_clock)
      : clock(std::move(serving_clock)) {
    auto bind = [&](std::uint8_t k, std::vector<std::string> alpns) {
      qor_quic::EndpointConfig c;
      c.secret_key.fill(k);
      c.alpns = std::move(alpns);
      c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      c.clock = qor_clock::SystemClock::shared();
      return *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    };
    home_ep.emplace(bind(0x61, {"qor/replica/1"}));
    puller_ep.emplace(bind(0x62, {}));
  }
  ~SessionPair() {
    home.reset();
    puller.reset();
    if (pconn) pconn->close(0, "");
    pconn.reset();
    pump(100ms);
    home_ep->close();
    puller_ep->close();
    // Long enough for every task on the loop to see its end.
    pump(200ms);
  }

  // Names the caller in its failures, as the helpers that run one side's
  // send or receive all fail alike.
  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds real_limit = 30s,
        std::source_location where = std::source_location::current()) {
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    const auto until = std::chrono::steady_clock::now() + real_limit;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(2ms);
    if (!h.is_finished())
      throw std::runtime_error("the task run at " + std::string(where.file_name()) + ":" +
                               std::to_string(where.line()) + " did not end");
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the task failed: " + r.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  void pump(std::chrono::milliseconds d = 50ms) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) ioc.run_for(2ms);
  }

  // Runs every handler that is ready, so that whatever the last message or
  // clock move set off on the loop has happened.
  void settle() {
    for (int i = 0; i < 100'000 && ioc.poll() > 0; ++i) {
    }
  }
  // Runs the loop until a wait begun on `c` after its `begun`-th listener
  // has its deadline there (more than `idle` listeners in place): a move of
  // `c` made before would not count against it. Looking only once the loop
  // has settled means that a message a reader took (its own short wait
  // counts too) has also reached the session's user.
  void until_waiting(const qor_clock::ManualClock& c, std::uint64_t begun, std::size_t idle) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      settle();
      if (c.listeners_added() > begun && c.listener_count() > idle) return;
      if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("nothing waits");
      ioc.run_for(2ms);
    }
  }

  // A new connection and both sessions; the serving side sees the peer
  // with `role_code`.
  void connect(std::uint64_t role_code) {
    home.reset();
    puller.reset();
    if (pconn) pconn->close(0, "");
    pconn.reset();
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [in, dial] =
          co_await (home_ep->accept() &&
                    puller_ep->connect(home_ep->id(), dial_to.value_or(home_ep->local_addrs()),
                                       "qor/replica/1"));
      auto accepted = co_await in->handshake();
      pconn.emplace(std::move(*dial));
      auto bi = co_await pconn->open_bi();
      // Stands for the Hello: the serving side sees the stream once bytes
      // arrive on it.
      (void)co_await qor_net::frame::write_frame(bi->send, Map{}.with(0u, 1u));
      auto mine = co_await accepted->connection.accept_bi();
      (void)co_await qor_net::frame::read_frame(mine->recv, qor_net::frame::max_frame);
      PeerInfo info;
      info.device = puller_ep->id();
      info.role_code = role_code;
      home.emplace(info, accepted->connection, std::move(mine->send),
                   qor_net::session::spawn_reader(ioc.get_executor(), std::move(mine->recv), clock),
                   qor_net::codes::Alpn::replica, qor_net::codes::PathClass::direct, false, clock);
      PeerInfo them;
      them.device = home_ep->id();
      them.role_code = kHomeCode;
      puller.emplace(
          them, *pconn, std::move(bi->send),
          qor_net::session::spawn_reader(ioc.get_executor(), std::move(bi->recv), pclock),
          qor_net::codes::Alpn::replica, qor_net::codes::PathClass::direct, true, pclock);
    }());
  }

  void send(const Map& m) {
    auto r = run(puller->send(m));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The serving side's next message; none when its stream ended.
  std::optional<Map> next() {
    auto r = run(puller->recv());
    if (!r) return std::nullopt;
    return *r;
  }
  GotFile take_file() {
    return run([&]() -> asio::awaitable<GotFile> {
      GotFile g;
      auto s = co_await pconn->accept_uni();
      if (!s) throw std::runtime_error("no stream");
      auto h = co_await qor_net::frame::read_frame(*s, qor_net::frame::max_frame);
      if (!h || !*h) throw std::runtime_error("no header");
      g.header = *rm::FileHeader::from_map(**h);
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto r = co_await s->read_some(buf);
        if (!r) {
          g.reset = r.error().app_code();
          break;
        }
        if (!*r) {
          g.ended = true;
          break;
        }
        g.bytes.append(reinterpret_cast<const char*>(buf.data()), **r);
      }
      co_return g;
    }());
  }
};

inline std::uint64_t type_of(const Map& m) { return *qor_net::msg::message_type(m); }

}  // namespace replica_test
