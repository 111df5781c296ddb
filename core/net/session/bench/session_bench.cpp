// Messages through Session::send and Session::recv over QUIC on 127.0.0.1
// (100-byte and 1 MiB maps) beside bare write_frame and read_frame on a
// second stream of the same connection: what the session's reader queue,
// its room and its checks cost on top of the frames themselves.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "qor/async/task.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/session/session.hpp"

namespace {

namespace asio = qor_async::asio;
using namespace qor_net;
using qor_cbor::Map;

// Both ends live in one process on one io_context. It is declared first so that it is destroyed
// last, after the endpoints, connections and streams built on it.
struct Pair {
  asio::io_context ioc;
  std::optional<qor_quic::Endpoint> a, b;
  std::optional<qor_quic::Connection> at_a, at_b;
  std::optional<session::Session> session;        // A's
  std::optional<qor_quic::SendStream> peer_send;  // B's end of the session stream
  std::optional<qor_quic::BiStream> bare_a, bare_b;

  template <class T>
  T run(asio::awaitable<T> body) {
    // The context is pumped only here, so the session's detached reader, spawned on the same
    // context, also advances only during some `run` call.
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    while (!h.is_finished()) ioc.run_for(std::chrono::milliseconds(1));
    auto r = h.wait_blocking();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  Pair() {
    auto bind = [&](std::uint8_t k, std::vector<std::string> alpns) {
      qor_quic::EndpointConfig c;
      c.secret_key.fill(k);
      c.alpns = std::move(alpns);
      // Port 0 lets the system pick a free port, which is why B dials the addresses that A
      // reports.
      c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      c.clock = qor_clock::SystemClock::shared();
      return *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    };
    a.emplace(bind(0x61, {"qor/record/1"}));
    b.emplace(bind(0x62, {}));
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // Accept and connect wait on each other, so they must run together; one after the other
      // would never finish.
      auto [in, dial] =
          co_await (a->accept() && b->connect(a->id(), a->local_addrs(), "qor/record/1"));
      auto acc = co_await in->handshake();
      at_a.emplace(std::move(acc->connection));
      at_b.emplace(std::move(*dial));
      for (int s = 0; s < 2; ++s) {
        auto bi = co_await at_b->open_bi();
        // A QUIC peer learns of a new stream only when something arrives on it, so B writes one
        // small frame before A accepts. A reads it off again, leaving the stream at a frame
        // boundary for the measured messages.
        co_await frame::write_frame(bi->send, Map{}.with(0u, 1u));
        auto mine = co_await at_a->accept_bi();
        (void)co_await frame::read_frame(mine->recv, frame::max_frame);
        // The first stream becomes the session's, with B keeping its raw send half; the second
        // stays bare at both ends.
        if (s == 0) {
          session::PeerInfo info;
          info.device = b->id();
          session.emplace(info, *at_a, std::move(mine->send),
                          session::spawn_reader(ioc.get_executor(), std::move(mine->recv),
                                                qor_clock::SystemClock::shared()),
                          codes::Alpn::record, codes::PathClass::direct, false,
                          qor_clock::SystemClock::shared());
          peer_send.emplace(std::move(bi->send));
        } else {
          bare_a.emplace(std::move(*mine));
          bare_b.emplace(std::move(*bi));
        }
      }
    }());
  }
};

Pair& pair() {
  // Built on the first call and shared by the benchmarks, which call this before their timed loop,
  // so the handshake is not measured.
  static Pair p;
  return p;
}

// A map of about `bytes` bytes that still fits one frame (1 MiB of body).
Map message_of(std::size_t bytes) {
  // The 16 spare bytes cover the CBOR around the payload: one for the map head, three for key 0,
  // its value and key 1, and up to five for the byte string's head, nine in all.
  const std::size_t payload = std::min(bytes, frame::max_frame - 16);
  return Map{}.with(0u, 16u).with(1u, qor_cbor::Value(std::vector<std::uint8_t>(payload, 0x5a)));
}

// Messages per iteration; a reported time covers all 16, not one.
constexpr int kBatch = 16;

// B writes plain frames here too, so the difference from the bare run lies on A's receiving side.
void BM_Session(benchmark::State& state) {
  auto& p = pair();
  const Map m = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto sending = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBatch; ++i) {
          if (!co_await frame::write_frame(*p.peer_send, m)) std::abort();
        }
      };
      auto taking = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBatch; ++i) (void)co_await p.session->recv();
      };
      // Run together so that A drains while B writes. At 1 MiB a batch is about 16 MiB, half of
      // the reader's 32 MiB room.
      co_await (sending() && taking());
    }());
  }
  // Counts the requested size, not the encoded one; the bare benchmark does the same, so the two
  // rates compare directly.
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_Session)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_BareFrames(benchmark::State& state) {
  auto& p = pair();
  const Map m = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto sending = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBatch; ++i) {
          if (!co_await frame::write_frame(p.bare_b->send, m)) std::abort();
        }
      };
      auto taking = [&]() -> asio::awaitable<void> {
        // Frames are read straight off the stream in this coroutine, with no task or queue
        // between.
        for (int i = 0; i < kBatch; ++i)
          (void)co_await frame::read_frame(p.bare_a->recv, frame::max_frame);
      };
      // Nothing reads ahead here, so a large batch written before any reading could stall on QUIC
      // flow control.
      co_await (sending() && taking());
    }());
  }
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_BareFrames)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
// The session again, after the bare frames, so that neither side is favoured
// by running first on a loaded machine.
BENCHMARK(BM_Session)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
