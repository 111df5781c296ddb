// The layer on the program's multi-threaded runtime: handles used from
// tasks on several worker threads at once.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "qor/async/async.hpp"
#include "qor/quic/quic.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The stream is taken by value, so the coroutine frame owns both halves for as long as the
// detached task runs.
Task<void> echo(BiStream s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    // A read error and the end of the stream (an empty optional) both leave the loop; only a
    // failed write skips the finish below.
    if (!n || !*n) break;
    if (!co_await s.send.write_all(std::span(buf.data(), **n))) co_return;
  }
  (void)s.send.finish();
}

Task<void> serve(Connection conn) {
  for (;;) {
    // This accept fails once the connection closes, which is how the loop ends.
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    // Each stream on a task of its own, on any worker.
    qor_async::spawn(co_await asio::this_coro::executor, echo(std::move(*bi))).detach();
  }
}

Task<bool> ask(Connection conn, int i) {
  // Length and seed both vary with i, from 1000 bytes for 0 to 8363 for 199, so an answer
  // delivered to the wrong task fails the comparison.
  auto req = pattern(1000 + static_cast<std::size_t>(i) * 37, static_cast<std::uint8_t>(i));
  auto bi = co_await conn.open_bi();
  if (!bi) {
    ADD_FAILURE() << "open: " << bi.error().message();
    co_return false;
  }
  auto w = co_await bi->send.write_all(req);
  if (!w) {
    ADD_FAILURE() << "write: " << w.error().message();
    co_return false;
  }
  if (!bi->send.finish()) co_return false;
  // One byte more than was sent: the read then runs to the end of the stream, and a surplus echoed
  // byte makes the count differ.
  std::vector<std::uint8_t> back(req.size() + 1);
  auto n = co_await bi->recv.read_exact(back);
  if (!n)
    ADD_FAILURE() << "read: " << n.error().message();
  else if (*n != req.size())
    ADD_FAILURE() << "read " << *n << " of " << req.size();
  co_return n&&* n == req.size() && std::equal(req.begin(), req.end(), back.begin());
}

TEST(RuntimeTest, ManyTasksOnSeveralWorkersShareOneConnection) {
  qor_async::Runtime rt({.workers = 4});
  EndpointConfig sc;
  sc.secret_key = key(1);
  sc.alpns = {"qor/test/1"};
  sc.ipv4 = loopback();
  EndpointConfig cc = sc;
  cc.secret_key = key(2);
  cc.alpns = {};
  std::optional<Endpoint> server, client;
  if (auto e = Endpoint::bind(rt.executor(), sc)) server = std::move(*e);
  if (auto e = Endpoint::bind(rt.executor(), cc)) client = std::move(*e);
  ASSERT_TRUE(server && client);

  auto result = rt.block_on([](Endpoint server, Endpoint client) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<SocketAddr> addrs = server.local_addrs();
    // Accept and connect run together, since the dial needs the server to take it.
    auto [in, dial] =
        co_await (server.accept() && client.connect(server.id(), addrs, "qor/test/1"));
    // Negative results mark a failed setup, apart from the count of 0 to 200.
    if (!in || !dial) co_return -1;
    auto acc = co_await in->handshake();
    if (!acc) co_return -2;
    auto server_task = qor_async::spawn(ex, serve(acc->connection));
    std::vector<qor_async::JoinHandle<bool>> asks;
    // All tasks start before the first join, so they overlap on the shared connection; those
    // beyond the peer's stream limit wait in open_bi.
    for (int i = 0; i < 200; ++i) asks.push_back(qor_async::spawn(ex, ask(*dial, i)));
    int good = 0;
    for (auto& h : asks) {
      auto r = co_await h.join();
      if (r && *r) ++good;
    }
    dial->close(0, {});
    co_await acc->connection.closed();
    co_return good;
  }(*server, *client));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 200);
  // Both endpoints close while the workers still run; the handles go next and the runtime last.
  rt.block_on([](Endpoint a, Endpoint b) -> Task<void> {
    co_await a.close_and_wait();
    co_await b.close_and_wait();
  }(*server, *client));
  server.reset();
  client.reset();
  rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace qor_quic::testing
