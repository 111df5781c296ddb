#pragma once
// A fetch session over real QUIC on 127.0.0.1: the computer's endpoint
// serves one admitted session (made here from an accepted connection, as
// the node's accept would hand it over) to the phone simulator's
// connection. QUIC moves in real time; the service's clock is a
// ManualClock the test moves. A source stand-in answers from tables and
// can hold a request until the test releases it.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "qor/async/async.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/session/reader.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/phone/fetch.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/run_to_end.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/fetch/fetch.hpp"

// Assertions for coroutine bodies, which cannot `return`.
#define CO_ASSERT_TRUE(c)                  \
  do {                                     \
    if (!(c)) {                            \
      ADD_FAILURE() << "failed: " << (#c); \
      co_return;                           \
    }                                      \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace fetch_test {

namespace fs = std::filesystem;
namespace qa = qor_async;
namespace asio = qor_async::asio;
namespace ph = qor_testkit::phone;
namespace fm = qor_transfer::fetch_msg;
namespace ps = qor_transfer::photosource;
using namespace qor_transfer::fetch;
using namespace std::chrono_literals;
using qor_cbor::Map;
using qor_net::testfamily::TestFamily;

inline Hash32 hash_n(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h;
}

// Answers from tables; records what it was asked.
class TableSource final : public FetchSource {
 public:
  SourceResult<std::uint64_t> version() const override {
    std::lock_guard l(mu);
    return current;
  }
  SourceResult<PhotoPage> timeline(const TimelineQuery&, std::uint64_t n) const override {
    {
      std::unique_lock l(mu);
      sizes.push_back(n);
      ++data_asks;
      ++entered;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      if (fail) return std::unexpected(*fail);
    }
    PhotoPage p;
    ps::PhotoItem it;
    it.hash = hash_n(1);
    p.items.push_back(it);
    return p;
  }
  SourceResult<std::vector<AlbumItem>> albums() const override {
    std::lock_guard l(mu);
    ++data_asks;
    if (fail) return std::unexpected(*fail);
    AlbumItem a;
    a.id = "a1";
    a.name = "Summer";
    return std::vector<AlbumItem>{a};
  }
  SourceResult<std::optional<PhotoPage>> album_photos(const std::string& album,
                                                      const std::optional<qor_cbor::Bytes>&,
                                                      std::uint64_t n) const override {
    std::lock_guard l(mu);
    sizes.push_back(n);
    ++data_asks;
    if (fail) return std::unexpected(*fail);
    if (album != "a1") return std::optional<PhotoPage>{};
    return std::optional<PhotoPage>(PhotoPage{});
  }
  SourceResult<std::optional<PhotoInfo>> photo_info(const Hash32& hash) const override {
    std::lock_guard l(mu);
    if (fail) return std::unexpected(*fail);
    if (hash != hash_n(1)) return std::optional<PhotoInfo>{};
    PhotoInfo info;
    info.item.hash = hash;
    info.file_name = "IMG_1.JPG";
    return std::optional<PhotoInfo>(info);
  }
  SourceResult<BlobLookup> blob(const Hash32& hash, std::uint64_t kind) const override {
    std::lock_guard l(mu);
    if (fail) return std::unexpected(*fail);
    auto it = blobs.find({hash, kind});
    if (it == blobs.end()) return BlobLookup{NoPhoto{}};
    return it->second;
  }
  SourceResult<std::optional<GlobeData>> globe(const std::optional<PersonId>&) const override {
    std::lock_guard l(mu);
    if (fail) return std::unexpected(*fail);
    return the_globe;
  }

  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  int entered_now() const {
    std::lock_guard l(mu);
    return entered;
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t current = 7;
  bool hold = false;
  std::optional<SourceError> fail;
  std::map<std::pair<Hash32, std::uint64_t>, BlobLookup> blobs;
  std::optional<GlobeData> the_globe;
  mutable std::vector<std::uint64_t> sizes;
  mutable int data_asks = 0;
  mutable int entered = 0;
};

inline qor_quic::SecretKey quic_key(std::uint8_t n) {
  qor_quic::SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 29 + i);
  return k;
}

// The Error message of an answer, read back.
inline qor_net::msg::ErrorMsg error_of(const Map& m) {
  auto e = qor_net::msg::ErrorMsg::from_map(m);
  EXPECT_TRUE(e.has_value());
  return e ? *e : qor_net::msg::ErrorMsg(ErrorCode::from_code(0), false);
}

// The harness over any gtest fixture (a plain test, or one with a library
// opened in a temporary folder).
template <class Base>
class FetchOver : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    qa::configure_blocking_pool(ioc, 4);
    log.clear();
    handler = std::make_shared<FetchHandler>(source, clock);
  }

  void TearDown() override {
    source->release();
    if (phone_end) phone_end->close();
    if (computer) computer->close();
    for (int k = 0; k < 2; ++k) {
      ioc.restart();
      for (int i = 0; i < 50 && ioc.poll() > 0; ++i) {
      }
    }
    serving = {};
    phone_control.reset();
    server_conn.reset();
    phone_end.reset();
    computer.reset();
    Base::TearDown();
  }

  // Runs the coroutine on the test thread until it ends; `limit` only
  // catches a test that hangs.
  template <class F>
  void run(F&& body, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = qor_testkit::run_to_end(ioc, std::forward<F>(body)(), limit);
    ioc.poll();
    ASSERT_TRUE(end.done) << "the test did not finish in time";
    if (end.failure) std::rethrow_exception(end.failure);
  }

  // Waits in real time for what the other side does.
  template <class P>
  asio::awaitable<bool> eventually(P pred) {
    for (int i = 0; i < 10000 && !pred(); ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return pred();
  }
  // Lets other tasks run for a little real time.
  asio::awaitable<void> settle(std::chrono::milliseconds d = 30ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  qor_net::session::PeerInfo phone_peer() const {
    qor_net::session::PeerInfo p;
    p.device = TestFamily::id(f.phone);
    p.role_code = 4;
    p.features = {"fetch.range"};
    return p;
  }

  // The computer's endpoint and the phone, connected; gives the phone's
  // connection and keeps the computer's.
  asio::awaitable<qor_quic::Connection> connect() {
    using namespace boost::asio::experimental::awaitable_operators;
    qor_quic::EndpointConfig c;
    c.secret_key = quic_key(1);
    c.alpns = {std::string(ph::kFetchAlpn)};
    c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    c.clock = qor_clock::SystemClock::shared();
    computer.emplace(qor_quic::Endpoint::bind(ioc.get_executor(), c).value());
    phone_end.emplace(
        ph::Phone::make(ioc.get_executor(), quic_key(2), qor_clock::SystemClock::shared()).value());
    auto [in, dialled] =
        co_await (computer->accept() && phone_end->dial(computer->id(), computer->local_addrs(),
                                                        std::string(ph::kFetchAlpn)));
    auto accepted = co_await in->handshake();
    server_conn = accepted->connection;
    co_return *dialled;
  }

  // Connects the phone, builds the admitted session on the computer's side
  // and starts serving it. Gives the phone's connection.
  asio::awaitable<qor_quic::Connection> open(std::optional<qor_net::session::PeerInfo> peer = {}) {
    auto dialled = co_await connect();
    auto conn = *server_conn;
    // The phone opens the control stream with its first message, which the
    // session layer would have read as the Hello.
    phone_control = std::move(*co_await dialled.open_bi());
    const Map hello = Map{}.with(0, 1u);
    (void)co_await qor_net::frame::write_frame(phone_control->send, hello);
    auto control = co_await conn.accept_bi();
    (void)co_await qor_net::frame::read_frame(control->recv, qor_net::frame::max_frame);
    auto ex = co_await asio::this_coro::executor;
    auto rx = qor_net::session::spawn_reader(ex, std::move(control->recv), clock);
    qor_net::session::Session session(peer.value_or(phone_peer()), conn, std::move(control->send),
                                      std::move(rx), qor_net::codes::Alpn::fetch,
                                      qor_net::codes::PathClass::direct, false, clock);
    serving = qa::spawn(ex, serve(std::move(session), *handler, record));
    co_return dialled;
  }

  // A request answered: everything the session did before it is done.
  asio::awaitable<void> sync(qor_quic::Connection conn) {
    auto a = co_await ph::ask(conn, Map{}.with(0, ps::kind::get_albums).with(1, source->current));
    EXPECT_TRUE(a.has_value());
  }

  // The code the computer closed the connection with.
  asio::awaitable<std::uint64_t> closed_code(const qor_quic::Connection& conn) {
    auto closed = co_await conn.closed();
    co_return closed.reason.code;
  }

  boost::asio::io_context ioc;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_transfer::");
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  TestFamily f;
  qor_net::shared::SharedRecord record{f.record_for(TestFamily::id(f.mirror))};
  std::shared_ptr<TableSource> source = std::make_shared<TableSource>();
  std::shared_ptr<FetchHandler> handler;
  std::optional<qor_quic::Endpoint> computer;
  std::optional<ph::Phone> phone_end;
  std::optional<qor_quic::BiStream> phone_control;
  std::optional<qor_quic::Connection> server_conn;
  qa::JoinHandle<void> serving;
  qor_testkit::TempDir tmp{"qor-fetch"};
};

using FetchTest = FetchOver<::testing::Test>;

// Lines of the fetch service's own target.
inline std::size_t fetch_lines(const qor_testkit::LogCapture& log) {
  std::size_t n = 0;
  for (const auto& e : log.all()) n += e.target == kLog ? 1 : 0;
  return n;
}

}  // namespace fetch_test
