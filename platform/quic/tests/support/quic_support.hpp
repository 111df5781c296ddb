#pragma once
// Shared fixture of the QUIC tests: an io_context run by the test thread,
// keys, endpoints on loopback, and assertions usable inside coroutines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/quic/quic.hpp"
#include "qor/record/formats/hasher.hpp"

namespace qor_quic::testing {

namespace asio = boost::asio;

// Inside a coroutine: fail the test and leave the coroutine.
#define CO_ASSERT_TRUE(cond)               \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "expected: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)

#define CO_ASSERT_OK(expr)                                                \
  do {                                                                    \
    auto&& co_result_ = (expr);                                           \
    if (!co_result_) {                                                    \
      ADD_FAILURE() << #expr " failed: " << co_result_.error().message(); \
      co_return;                                                          \
    }                                                                     \
  } while (0)

inline SecretKey key(std::uint8_t n) {
  SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
  return k;
}

inline SocketAddr loopback(bool v6 = false) {
  return SocketAddr(asio::ip::make_address(v6 ? "::1" : "127.0.0.1"), 0);
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Echoes every byte of the first bidirectional stream the peer opens;
// false when the stream fails.
inline Task<bool> echo_first_stream(Connection c) {
  auto s = co_await c.accept_bi();
  if (!s) co_return false;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->recv.read_some(buf);
    if (!n) co_return false;
    if (!*n) break;
    if (!co_await s->send.write_all(std::span(buf.data(), **n))) co_return false;
  }
  co_return static_cast<bool>(s->send.finish());
}

// Opens a bidirectional stream, writes `data` (kept alive by the caller)
// while reading back what comes, and gives what came.
inline Task<std::vector<std::uint8_t>> send_and_read(Connection c,
                                                     const std::vector<std::uint8_t>& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> got;
  auto s = co_await c.open_bi();
  if (!s) co_return got;
  auto writer = [&]() -> Task<void> {
    (void)co_await s->send.write_all(data);
    (void)s->send.finish();
  };
  auto reader = [&]() -> Task<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s->recv.read_some(buf);
      if (!n || !*n) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
  };
  co_await (writer() && reader());
  co_return got;
}

// Writes `data` (kept alive by the caller) on a new unidirectional stream,
// finishes it and waits until the peer has read it all or stopped it.
inline Task<void> send_uni(Connection c, const std::vector<std::uint8_t>& data) {
  auto s = co_await c.open_uni();
  if (!s) co_return;
  (void)co_await s->write_all(data);
  (void)s->finish();
  (void)co_await s->stopped();
}

// Reads the peer's first unidirectional stream into `got`; once `at` bytes
// have come, awaits `midway` before reading on (a test's step mid-stream).
inline Task<void> read_uni(Connection c, std::vector<std::uint8_t>& got, std::size_t at,
                           std::function<Task<void>()> midway) {
  auto r = co_await c.accept_uni();
  if (!r) co_return;
  std::vector<std::uint8_t> buf(64 * 1024);
  bool done = false;
  for (;;) {
    auto n = co_await r->read_some(buf);
    if (!n || !*n) co_return;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    if (!done && got.size() >= at) {
      done = true;
      co_await midway();
    }
  }
}

// Moves `total` bytes of a pattern, 1 MiB a write, over a bidirectional
// stream that `from` opens and `to` reads to its end; fails the test unless
// every byte arrived equal (BLAKE3 of both ends). With `enough`, `total` is
// only a cap: the writer ends the stream at the first write boundary where
// `enough`, given the bytes written so far, answers true. Gives the bytes
// moved.
inline Task<std::size_t> move_whole(Connection& from, Connection& to, std::size_t total,
                                    std::function<bool(std::size_t)> enough = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  auto out = co_await from.open_bi();
  if (!out) {
    ADD_FAILURE() << "open_bi failed: " << out.error().message();
    co_return 0;
  }
  qor_record::crypto::Hasher sent;
  qor_record::crypto::Hasher received;
  std::size_t put = 0;
  std::size_t got = 0;
  auto writer = [&]() -> Task<void> {
    while (put < total && !(enough && enough(put))) {
      const auto chunk =
          pattern(std::min(kChunk, total - put), static_cast<std::uint8_t>(put / kChunk));
      sent.update(chunk);
      CO_ASSERT_OK(co_await out->send.write_all(chunk));
      put += chunk.size();
    }
    EXPECT_TRUE(out->send.finish().has_value());
  };
  auto reader = [&]() -> Task<void> {
    auto in = co_await to.accept_bi();
    CO_ASSERT_OK(in);
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      auto n = co_await in->recv.read_some(buf);
      CO_ASSERT_OK(n);
      if (!*n) break;
      received.update(std::span(buf.data(), **n));
      got += **n;
    }
  };
  co_await (writer() && reader());
  EXPECT_EQ(got, put);
  EXPECT_EQ(received.finalize(), sent.finalize()) << "the bytes that arrived differ";
  co_return got;
}

// Whether the paths' bytes add up to the connection's.
inline bool path_bytes_add_up(const ConnectionStats& st) {
  std::uint64_t sent = 0, received = 0;
  for (const auto& [id, p] : st.paths) {
    sent += p.bytes_sent;
    received += p.bytes_received;
  }
  return sent == st.bytes_sent && received == st.bytes_received;
}

class QuicFixture : public ::testing::Test {
 protected:
  EndpointConfig config(std::uint8_t key_no, std::vector<std::string> alpns, bool with_v6 = false) {
    EndpointConfig c;
    c.secret_key = key(key_no);
    c.alpns = std::move(alpns);
    c.ipv4 = loopback();
    if (with_v6) c.ipv6 = loopback(true);
    c.clock = clock;
    return c;
  }

  Endpoint bind(EndpointConfig c) {
    auto e = Endpoint::bind(ioc.get_executor(), std::move(c));
    if (!e) {
      ADD_FAILURE() << "bind: " << e.error().message();
      std::abort();
    }
    return std::move(*e);
  }

  // Runs the coroutine on the test thread until it ends (or a generous real
  // time limit passes, which fails the test).
  template <typename F>
  void run(F&& body, std::chrono::seconds limit = std::chrono::seconds(300)) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(ioc, std::forward<F>(body)(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
      if (manual) {
        // On the test clock nothing that waits on time moves unless the
        // clock does: step it by a millisecond whenever all is quiet.
        if (ioc.poll() == 0 && ioc.poll() == 0) manual->advance(std::chrono::milliseconds(1));
      } else {
        ioc.run_one_for(std::chrono::milliseconds(100));
      }
    }
    // Let closes and cancellations finish.
    ioc.poll();
    EXPECT_TRUE(done) << "the test coroutine did not finish in time";
    if (failure) std::rethrow_exception(failure);
  }

  // Advances the test clock and lets every endpoint react, with the real
  // loopback traffic that causes, until nothing is left to do.
  void advance(std::chrono::milliseconds d) {
    manual->advance(d);
    settle();
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      if (ioc.poll() == 0) {
        // Loopback delivery is immediate, but give the reactor one more look.
        if (ioc.poll() == 0) break;
      }
    }
  }

  // Endpoints close on their executor: let it run once they are gone.
  void TearDown() override {
    ioc.restart();
    for (int i = 0; i < 10 && ioc.poll() > 0; ++i) {
    }
  }

  void use_manual_clock() {
    manual = qor_clock::ManualClock::shared();
    clock = manual;
  }

  asio::io_context ioc;
  std::shared_ptr<qor_clock::ManualClock> manual;
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
};

// Two endpoints on loopback on the system clock: `server` accepts `kAlpn`,
// `client` dials it.
class PairFixture : public QuicFixture {
 protected:
  static constexpr const char* kAlpn = "qor/test/1";

  void SetUp() override {
    server.emplace(bind(config(1, {kAlpn})));
    client.emplace(bind(config(2, {})));
  }
  void TearDown() override {
    server.reset();
    client.reset();
    QuicFixture::TearDown();
  }

  // Dials the server: the dialled connection, then the accepted one.
  Task<std::optional<std::pair<Connection, Connection>>> pair() {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<SocketAddr> addrs = server->local_addrs();
    auto [in, dial] = co_await (server->accept() && client->connect(server->id(), addrs, kAlpn));
    if (!dial || !in) {
      ADD_FAILURE() << "connect failed";
      co_return std::nullopt;
    }
    auto acc = co_await in->handshake();
    if (!acc) {
      ADD_FAILURE() << "handshake failed: " << acc.error().message();
      co_return std::nullopt;
    }
    co_return std::make_pair(std::move(*dial), std::move(acc->connection));
  }

  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
};

}  // namespace qor_quic::testing
