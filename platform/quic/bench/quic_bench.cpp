// Throughput of the QUIC layer over loopback: one stream of 1 GiB and 16
// parallel streams of 64 MiB, beside a plain TCP copy of the same bytes and
// TLS 1.3 over TCP (GnuTLS, the same cipher), the reference to compare with;
// one stream of 256 MiB through 1% and 5% packet loss (lost at each
// receiving socket); and one stream of 1 GiB through the relay program on
// loopback, beside the direct path and TLS over TCP in the same run (a
// failure of any of the three fails the program). Each side runs on its own
// thread, two for the relayed run and its direct path. Counters: MB/s (10^6
// bytes per second of wall time) and CPU seconds (all threads of the
// process; the relay program's apart) per GB moved. Three runs each; the medians are the figures.

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "endpoint_access.hpp"
#include "qor/quic/quic.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/ports.hpp"
#include "qor/testkit/process.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace qor_quic;

constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::size_t kChunk = 1 << 20;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SecretKey key(std::uint8_t n) {
  SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
  return k;
}

// The threads one side runs on: one, or more, as the engine's runtime
// gives the endpoint and its relay link workers of their own.
struct Loop {
  explicit Loop(int threads = 1) : ctx(threads) {
    for (int i = 0; i < threads; ++i) this->threads.emplace_back([this] { ctx.run(); });
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  ~Loop() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

// Coroutines take what they use as parameters: a lambda's captures would
// die with the temporary closure.
struct Sink {
  std::atomic<int> streams_done{0};
  std::atomic<std::uint64_t> received{0};
  int streams = 0;
  std::promise<std::uint64_t> done;
};

Task<void> drain(RecvStream r, Sink* sink) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || !*n) break;
    got += **n;
  }
  sink->received += got;
  if (++sink->streams_done == sink->streams) sink->done.set_value(sink->received.load());
}

// Loses `percent` of the datagrams the endpoint receives from now on. Called
// on the endpoint's thread once the connection is up, so that the figures
// are of the transfer, not of a handshake waiting out a lost packet.
void lose(Endpoint& ep, int percent, unsigned seed) {
  if (percent == 0) return;
  auto rng = std::make_shared<std::mt19937>(seed);
  detail::EndpointAccess::set_receive_loss(
      ep, [rng, p = percent / 100.0] { return std::bernoulli_distribution(p)(*rng); });
}

Task<void> fill(SendStream w, std::uint64_t total, const std::vector<std::uint8_t>* data) {
  std::uint64_t left = total;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data->size()));
    if (!co_await w.write_all(std::span(data->data(), n))) co_return;
    left -= n;
  }
  (void)w.finish();
}

void report(benchmark::State& state, double wall, double cpu, std::uint64_t bytes) {
  state.SetIterationTime(wall);
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / wall;
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
}

// What one transfer took; `error` is empty when every byte arrived.
struct Moved {
  double wall = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lost_packets = 0;
  std::string error;
};

// Calls `f` on the loop's thread and gives its result.
template <class F>
auto on(Loop& loop, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(loop.ctx, [&task] { task(); });
  return result.get();
}

// Links the endpoint to the relay and waits until the link is up.
bool link_to(Loop& loop, Endpoint& ep, const RelayUrl& url) {
  on(loop, [&] { ep.insert_relay(url); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto s = on(loop, [&] { return ep.relay_status(); });
    if (!s.empty() && s.front().state == RelayStatus::State::connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A relay to go through: its address and the certificate to trust.
struct RelayTo {
  RelayUrl url;
  std::filesystem::path anchors;
};

// Moves `total` bytes over `streams` parallel streams (bidirectional ones,
// used one way: an acceptor lets only 8 unidirectional ones be open), with
// `loss_percent` of the datagrams each side receives lost, and datagrams of
// `payload` bytes on the loopback path (0: the size of any other path).
// Through `relay` when given: the dialler knows the relay alone.
Moved quic_move(int streams, std::size_t payload, std::uint64_t total, int loss_percent,
                const RelayTo* relay = nullptr, int threads = 1) {
  Moved moved;
  Loop server_loop(threads), client_loop(threads);
  EndpointConfig sc;
  sc.secret_key = key(1);
  sc.alpns = {"qor/bench/1"};
  sc.ipv4 = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  sc.transport.loopback_udp_payload = payload;
  if (relay) sc.relay_anchors = relay->anchors;
  EndpointConfig cc = sc;
  cc.secret_key = key(2);
  cc.alpns = {};
  auto server = Endpoint::bind(server_loop.ctx.get_executor(), sc);
  auto client = Endpoint::bind(client_loop.ctx.get_executor(), cc);
  if (!server || !client) {
    moved.error = "bind failed";
    return moved;
  }
  std::optional<RelayUrl> through;
  std::vector<SocketAddr> addrs = server->local_addrs();
  if (relay) {
    if (!link_to(server_loop, *server, relay->url) || !link_to(client_loop, *client, relay->url)) {
      moved.error = "no link to the relay";
      return moved;
    }
    through = relay->url;
    addrs.clear();
  }
  const std::uint64_t per_stream = total / static_cast<std::uint64_t>(streams);
  Sink sink;
  sink.streams = streams;

  asio::co_spawn(
      server_loop.ctx,
      [](Endpoint* server, Sink* sink, int streams, int loss) -> Task<void> {
        auto in = co_await server->accept();
        if (!in) co_return;
        auto acc = co_await in->handshake();
        if (!acc) co_return;
        lose(*server, loss, 1);
        auto conn = acc->connection;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < streams; ++i) {
          auto rs = co_await conn.accept_bi();
          if (!rs) break;
          asio::co_spawn(ex, drain(std::move(rs->recv), sink), asio::detached);
        }
        co_await conn.closed();
      }(&*server, &sink, streams, loss_percent),
      asio::detached);

  std::promise<std::optional<Connection>> connected;
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      client_loop.ctx,
      [](Endpoint* client, DeviceId peer, std::vector<SocketAddr> addrs,
         std::optional<RelayUrl> through, std::promise<std::optional<Connection>>* connected,
         int streams, std::uint64_t per_stream, const std::vector<std::uint8_t>* data,
         int loss) -> Task<void> {
        auto conn = co_await client->connect(peer, addrs, "qor/bench/1", through);
        if (!conn) {
          connected->set_value(std::nullopt);
          co_return;
        }
        lose(*client, loss, 2);
        connected->set_value(*conn);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < streams; ++i) {
          auto s = co_await conn->open_bi();
          if (!s) co_return;
          asio::co_spawn(ex, fill(std::move(s->send), per_stream, data), asio::detached);
        }
      }(&*client, server->id(), addrs, through, &connected, streams, per_stream, &data,
                   loss_percent),
      asio::detached);

  auto conn = connected.get_future().get();
  if (!conn) {
    moved.error = "connect failed";
    on(client_loop, [&] { client->close(); });
    on(server_loop, [&] { server->close(); });
    return moved;
  }
  moved.bytes = sink.done.get_future().get();
  moved.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  moved.cpu = process_cpu_seconds() - cpu0;
  if (moved.bytes != total) moved.error = "not every byte arrived";
  moved.lost_packets = on(client_loop, [&] { return conn->stats().lost_packets; });
  on(client_loop, [&] {
    conn->close(0, {});
    conn.reset();
    client->close();
  });
  on(server_loop, [&] { server->close(); });
  return moved;
}

void quic_transfer(benchmark::State& state, int streams, std::size_t payload,
                   std::uint64_t total = kTotal, int loss_percent = 0) {
  for (auto _ : state) {
    const Moved m = quic_move(streams, payload, total, loss_percent);
    if (!m.error.empty()) state.SkipWithError(m.error.c_str());
    state.counters["lost_packets"] = static_cast<double>(m.lost_packets);
    report(state, m.wall, m.cpu, m.bytes);
  }
}

// The argument: the datagram size on loopback (0 for that of any path).
void BM_QuicOneStream(benchmark::State& state) {
  quic_transfer(state, 1, static_cast<std::size_t>(state.range(0)));
}
void BM_Quic16Streams(benchmark::State& state) {
  quic_transfer(state, 16, static_cast<std::size_t>(state.range(0)));
}
// Arguments: the percentage lost, and the datagram size as above.
void BM_QuicOneStreamLoss(benchmark::State& state) {
  quic_transfer(state, 1, static_cast<std::size_t>(state.range(1)), 256u << 20,
                static_cast<int>(state.range(0)));
}

// The same bytes over a plain TCP connection on loopback.
void BM_TcpLoopback(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t got = 0;
    std::thread reader([&] {
      asio::ip::tcp::socket s(ctx);
      acceptor.accept(s);
      std::vector<std::uint8_t> buf(kChunk);
      boost::system::error_code ec;
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got += n;
      }
    });
    {
      asio::ip::tcp::socket s(ctx);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      std::vector<std::uint8_t> data(kChunk, 0x5a);
      for (std::uint64_t left = kTotal; left > 0; left -= kChunk)
        asio::write(s, asio::buffer(data));
    }
    reader.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    if (got != kTotal) state.SkipWithError("not every byte arrived");
    report(state, wall, cpu, got);
  }
}

// A TLS 1.3 session over TCP with GnuTLS, for the anchor below: the
// handshake with a pre-shared key (the transfer, not the key exchange, is
// what is measured) and AES-128-GCM, the first cipher the QUIC layer
// offers.
class TlsOverTcp {
 public:
  TlsOverTcp(int fd, bool server) {
    const gnutls_datum_t psk{const_cast<unsigned char*>(kPsk), sizeof kPsk};
    if (server) {
      gnutls_psk_allocate_server_credentials(&server_cred_);
      gnutls_psk_set_server_credentials_function(
          server_cred_, [](gnutls_session_t, const char*, gnutls_datum_t* key) {
            key->data = static_cast<unsigned char*>(gnutls_malloc(sizeof kPsk));
            std::memcpy(key->data, kPsk, sizeof kPsk);
            key->size = sizeof kPsk;
            return 0;
          });
      gnutls_init(&session_, GNUTLS_SERVER);
      gnutls_credentials_set(session_, GNUTLS_CRD_PSK, server_cred_);
    } else {
      gnutls_psk_allocate_client_credentials(&client_cred_);
      gnutls_psk_set_client_credentials(client_cred_, "bench", &psk, GNUTLS_PSK_KEY_RAW);
      gnutls_init(&session_, GNUTLS_CLIENT);
      gnutls_credentials_set(session_, GNUTLS_CRD_PSK, client_cred_);
    }
    gnutls_priority_set_direct(
        session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+ECDHE-PSK:+PSK",
        nullptr);
    gnutls_transport_set_int(session_, fd);
    int rv;
    do {
      rv = gnutls_handshake(session_);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
    ok_ = rv == 0 && gnutls_cipher_get(session_) == GNUTLS_CIPHER_AES_128_GCM;
  }
  ~TlsOverTcp() {
    gnutls_deinit(session_);
    if (server_cred_) gnutls_psk_free_server_credentials(server_cred_);
    if (client_cred_) gnutls_psk_free_client_credentials(client_cred_);
  }
  TlsOverTcp(const TlsOverTcp&) = delete;
  TlsOverTcp& operator=(const TlsOverTcp&) = delete;

  bool ok() const { return ok_; }
  bool send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = gnutls_record_send(session_, p, n);
      if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  // Bytes read, 0 at the end of the stream, negative on failure.
  ssize_t recv(std::uint8_t* p, std::size_t n) {
    for (;;) {
      const ssize_t got = gnutls_record_recv(session_, p, n);
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
      return got;
    }
  }
  void bye() { gnutls_bye(session_, GNUTLS_SHUT_WR); }

 private:
  static constexpr unsigned char kPsk[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                             12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                             23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  gnutls_session_t session_{};
  gnutls_psk_server_credentials_t server_cred_{};
  gnutls_psk_client_credentials_t client_cred_{};
  bool ok_ = false;
};

// The outside reference of the QUIC figures: the same bytes through TLS 1.3
// records over a TCP connection on loopback, one thread each side.
Moved tls_move() {
  Moved moved;
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::uint64_t got = 0;
  bool reader_ok = false;
  std::thread reader([&] {
    asio::ip::tcp::socket s(ctx);
    acceptor.accept(s);
    TlsOverTcp tls(s.native_handle(), true);
    if (!tls.ok()) return;
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      const ssize_t n = tls.recv(buf.data(), buf.size());
      if (n <= 0) {
        reader_ok = n == 0;
        break;
      }
      got += static_cast<std::uint64_t>(n);
    }
  });
  {
    asio::ip::tcp::socket s(ctx);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    TlsOverTcp tls(s.native_handle(), false);
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> data(kChunk, 0x5a);
    bool sent = tls.ok();
    for (std::uint64_t left = kTotal; sent && left > 0; left -= kChunk)
      sent = tls.send_all(data.data(), kChunk);
    tls.bye();
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
    moved.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    moved.cpu = process_cpu_seconds() - cpu0;
    if (!sent) moved.error = "the TLS session failed";
  }
  moved.bytes = got;
  if (moved.error.empty() && (!reader_ok || got != kTotal)) moved.error = "not every byte arrived";
  return moved;
}

void BM_TlsOverTcpLoopback(benchmark::State& state) {
  for (auto _ : state) {
    const Moved m = tls_move();
    if (!m.error.empty()) state.SkipWithError(m.error.c_str());
    report(state, m.wall, m.cpu, m.bytes);
  }
}

// CPU seconds a process of ours has used so far (user and system), from
// /proc/<pid>/stat.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  // The name in parentheses may hold spaces: count the fields after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One stream of 1 GiB through the relay program on loopback, and in the same
// run the same bytes on the direct path and through TLS over TCP: the
// relayed figures, the relay program's own CPU, and the ratios.
// Each side of both paths on two threads: the relay link's TLS runs on its
// own strand beside the endpoint's, as on the engine's runtime.
constexpr int kRelayedThreads = 2;

void BM_QuicOneStreamRelayed(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-relay-bench");
  if (const auto e = qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1");
      !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  const std::uint16_t port = qor_testkit::free_tcp_port();
  qor_testkit::Process relay(
      QOR_RELAY_BIN,
      {"--listen", fmt::format("127.0.0.1:{}", port), "--cert", (dir.path() / "relay.pem").string(),
       "--key", (dir.path() / "relay.key").string()},
      dir.path() / "relay.log");
  const RelayTo to{*RelayUrl::parse(fmt::format("https://127.0.0.1:{}", port)),
                   dir.path() / "relay.pem"};
  for (auto _ : state) {
    const double relay_cpu0 = cpu_seconds_of(relay.pid());
    const Moved relayed = quic_move(1, 0, kTotal, 0, &to, kRelayedThreads);
    const double relay_cpu = cpu_seconds_of(relay.pid()) - relay_cpu0;
    const Moved direct = quic_move(1, 0, kTotal, 0, nullptr, kRelayedThreads);
    const Moved tls = tls_move();
    // A ratio against a path that failed or came short means nothing: the
    // run fails rather than report it.
    for (const auto& [name, m] : {std::pair{"relayed", &relayed}, std::pair{"direct", &direct},
                                  std::pair{"TLS over TCP", &tls}}) {
      if (m->error.empty() && m->bytes == kTotal) continue;
      std::fprintf(stderr, "quic_bench: the %s transfer failed: %s (%llu of %llu bytes)\n", name,
                   m->error.empty() ? "short" : m->error.c_str(),
                   static_cast<unsigned long long>(m->bytes),
                   static_cast<unsigned long long>(kTotal));
      std::exit(1);
    }
    report(state, relayed.wall, relayed.cpu, relayed.bytes);
    const double gb = static_cast<double>(relayed.bytes) / 1e9;
    state.counters["relay_cpu_s_per_GB"] = relay_cpu / gb;
    state.counters["lost_packets"] = static_cast<double>(relayed.lost_packets);
    state.counters["direct_MB/s"] = static_cast<double>(direct.bytes) / 1e6 / direct.wall;
    state.counters["tls_MB/s"] = static_cast<double>(tls.bytes) / 1e6 / tls.wall;
    // Speed relayed over speed on the other path, the same bytes each.
    state.counters["relayed/direct"] = direct.wall / relayed.wall;
    state.counters["relayed/tls"] = tls.wall / relayed.wall;
  }
}

}  // namespace

// One transfer per run, three runs: the counters of each run are its own,
// and the medians are reported beside the means.
#define QOR_TRANSFER_BENCH(b)                                                                      \
  BENCHMARK(b)->Iterations(1)->Repetitions(3)->DisplayAggregatesOnly(true)->UseManualTime()->Unit( \
      benchmark::kMillisecond)
QOR_TRANSFER_BENCH(BM_QuicOneStream)->Arg(0)->Arg(16384);
QOR_TRANSFER_BENCH(BM_Quic16Streams)->Arg(0)->Arg(16384);
QOR_TRANSFER_BENCH(BM_TcpLoopback);
QOR_TRANSFER_BENCH(BM_TlsOverTcpLoopback);
QOR_TRANSFER_BENCH(BM_QuicOneStreamRelayed);
QOR_TRANSFER_BENCH(BM_QuicOneStreamLoss)
    ->Args({1, 0})
    ->Args({5, 0})
    ->Args({1, 16384})
    ->Args({5, 16384});
