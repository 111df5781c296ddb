#pragma once
// Backup sessions over real QUIC on 127.0.0.1: a Photo home's node context
// of a real family (its record made through the record's append path)
// accepts the tests' phone, and the session runs against a real library in
// a temporary folder. The session's waits run on the library's manual
// clock; QUIC runs in real time.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "computer_fixture.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/session/accept.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/phone/backup.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/run_to_end.hpp"
#include "qor/transfer/backup/handler.hpp"
#include "qor/transfer/backup/session.hpp"

namespace computer_test {

namespace ph = qor_testkit::phone;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_net::testfamily::TestFamily;
using namespace std::chrono_literals;

inline std::optional<std::uint64_t> type_of(const Map& m) { return m.get_uint(Value(0u)); }
inline std::optional<std::uint64_t> key_u(const Map& m, std::uint64_t k) {
  return m.get_uint(Value(k));
}

class SessionTest : public ComputerTest {
 protected:
  void SetUp() override {
    ComputerTest::SetUp();
    qa::configure_blocking_pool(ioc, 4);
    auto c = qor_net::endpoint::free_builder(*fam.home_keys, true, {"qor/backup/1"},
                                             qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    ctx = std::make_unique<qor_net::node::NodeCtx>(
        *qor_quic::Endpoint::bind(ioc.get_executor(), c), fam.home_keys, fam.genesis->family(),
        record, clock, qor_net::node::NetConfig::computer(3, "home"), std::nullopt,
        std::map<qor_net::codes::Alpn, std::shared_ptr<qor_net::node::SessionHandler>>{});
    auto pc = qor_net::endpoint::free_builder(*fam.phone_keys, false, {},
                                              qor_clock::SystemClock::shared());
    pc.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    phone_ep.emplace(*qor_quic::Endpoint::bind(ioc.get_executor(), pc));
    handler.emplace(BackupHandler::make(*lib, clock).with_observer(observer()));
  }

  void TearDown() override {
    serving.clear();
    if (phone_ep) phone_ep->close();
    ctx->endpoint.close();
    ioc.restart();
    // Until the sessions' own tasks (the path meters among them) end with
    // their connections: one left waiting would be a frame never freed.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ioc.stopped() && std::chrono::steady_clock::now() < until) ioc.run_one_for(20ms);
    ComputerTest::TearDown();
  }

  BackupObserver observer() {
    return std::make_shared<const std::function<void(const BackupEvent&)>>(
        [this](const BackupEvent& e) {
          std::lock_guard lock(events_mu);
          events.push_back(e);
        });
  }
  std::vector<BackupEvent> events_now() {
    std::lock_guard lock(events_mu);
    return events;
  }

  // Takes the next connection and serves its session to the end.
  void serve(std::optional<BackupHandler> with = std::nullopt,
             std::optional<qor_net::shared::SharedRecord> rec = std::nullopt) {
    auto h = with ? *with : *handler;
    auto r = rec ? *rec : record;
    auto body = [](qor_net::node::NodeCtx* ctx, BackupHandler h,
                   qor_net::shared::SharedRecord r) -> qa::asio::awaitable<void> {
      auto in = co_await ctx->endpoint.accept();
      if (!in) co_return;
      auto accepted = co_await in->handshake();
      if (!accepted) co_return;
      auto conn = accepted->connection;
      auto s =
          co_await qor_net::session::accept(*ctx, conn, conn.peer(), qor_net::codes::Alpn::backup);
      if (!s) co_return;
      co_await run_session(std::move(h), std::move(*s), std::move(r));
    };
    serving.push_back(qa::spawn(ioc.get_executor(), body(ctx.get(), std::move(h), std::move(r))));
  }
  bool served(std::size_t i = 0) { return serving.at(i).is_finished(); }

  // The phone dialled and greeted.
  qa::asio::awaitable<std::shared_ptr<ph::Control>> phone() {
    auto conn = co_await phone_ep->connect(TestFamily::id(fam.home), ctx->endpoint.local_addrs(),
                                           "qor/backup/1");
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return nullptr;
    ph::Greeting g;
    g.family = fam.genesis->family();
    auto control = co_await ph::Control::open(*conn, g, clock);
    EXPECT_TRUE(control.has_value()) << (control ? "" : control.error());
    co_return control ? *control : nullptr;
  }

  // The phone's session started and accepted; the rechecks read.
  qa::asio::awaitable<std::shared_ptr<ph::Control>> started_phone(std::uint64_t expected = 1) {
    auto control = co_await phone();
    if (!control) co_return nullptr;
    (void)co_await control->send(msg::SessionStart{1, expected, std::nullopt}.to_map());
    auto accept = co_await control->next_of(msg::kind::session_accept);
    EXPECT_TRUE(accept.has_value());
    if (!carry_session) {
      for (;;) {
        auto r = co_await control->next_of(msg::kind::recheck);
        if (!r || !r->get_bool(Value(3u)).value_or(false)) break;
      }
    }
    co_return control;
  }

  // Runs the coroutine on the test thread until it ends.
  template <class F>
  void run(F&& body) {
    const auto end = qor_testkit::run_to_end(ioc, std::forward<F>(body)());
    ASSERT_TRUE(end.done) << "the test did not finish in time";
    if (end.failure) std::rethrow_exception(end.failure);
  }

  // Real time, for QUIC and the blocking pool.
  static qa::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  template <class P>
  static qa::asio::awaitable<bool> eventually(P pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) co_await pause(2ms);
    co_return pred();
  }
  // Moves the manual clock on in steps until `pred` holds (at most `most`).
  template <class P>
  qa::asio::awaitable<bool> advance_until(P pred, std::chrono::milliseconds step,
                                          std::chrono::milliseconds most) {
    for (auto moved = 0ms; !pred() && moved < most; moved += step) {
      co_await pause(5ms);
      clock->advance(step);
    }
    co_return co_await eventually(pred);
  }

  // The message of a page offering these files (with their hashes).
  static Map page_of(const std::vector<ph::FileToSend>& files, std::uint64_t n = 1) {
    msg::ManifestPage p;
    p.page = n;
    for (const auto& f : files) {
      const auto done = ph::file_done(f);
      msg::ManifestItem it;
      it.item_id = f.item_id;
      it.file_name = f.path.filename().string();
      it.size = done.size;
      it.taken_ms = 1'700'000'000'000;
      it.format = "jpg";
      it.media = 1;
      it.hash = done.hash;
      it.source_modified_ms = 1'700'000'000'000;
      p.items.push_back(std::move(it));
    }
    return p.to_map();
  }

  ph::FileToSend jpeg_file(const std::string& item, std::uint32_t seed, std::uint32_t side = 64) {
    ph::FileToSend f;
    f.path = dir.path() / ("phone-" + item + ".jpg");
    qor_testkit::write_file(f.path, jpeg_bytes(seed, side));
    f.item_id = item;
    return f;
  }

  std::size_t count_type(const ph::Control& c, std::uint64_t type) {
    std::size_t n = 0;
    for (const auto& m : c.received()) n += type_of(m) == type ? 1 : 0;
    return n;
  }

  boost::asio::io_context ioc;
  TestFamily fam;
  qor_net::shared::SharedRecord record{fam.record_for(TestFamily::id(fam.home))};
  std::unique_ptr<qor_net::node::NodeCtx> ctx;
  std::optional<qor_quic::Endpoint> phone_ep;
  // Made once the library is open.
  std::optional<BackupHandler> handler;
  std::mutex events_mu;
  std::vector<BackupEvent> events;
  std::vector<qa::JoinHandle<void>> serving;
  bool carry_session = false;
};

}  // namespace computer_test
