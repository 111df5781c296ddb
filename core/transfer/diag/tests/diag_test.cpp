// Diagnostic reports over real QUIC on 127.0.0.1: the Photo home's node
// context of a real family accepts the phone's (or a Mirror's) session on
// "qor/diag/1" and the handler keeps the reports in a temporary folder.
// The one-a-minute rule runs on a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "qor/async/async.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/session/accept.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/phone/backup.hpp"
#include "qor/testkit/run_to_end.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/diag/diag.hpp"

// Assertions for coroutine bodies, which cannot `return`.
#define CO_ASSERT_TRUE(c)                  \
  do {                                     \
    if (!(c)) {                            \
      ADD_FAILURE() << "failed: " << (#c); \
      co_return;                           \
    }                                      \
  } while (0)

namespace qor_transfer::diag {
namespace {

namespace fs = std::filesystem;
namespace qa = qor_async;
namespace ph = qor_testkit::phone;
using namespace std::chrono_literals;
using qor_net::testfamily::TestFamily;

// Empty when the map has no such unsigned number, and an empty optional compares unequal to any
// number, so the tests can compare the result directly.
std::optional<std::uint64_t> key_u(const Map& m, std::uint64_t k) {
  return m.get_uint(qor_cbor::Value(k));
}

// Joins a real QUIC endpoint to the handler under test. session() plays a device from connecting
// to the end, while serve_next() runs the computer's side on the same io_context. Time for the
// session and the handler stands still unless a test advances the manual clock.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qa::configure_blocking_pool(ioc, 2);
    // The endpoint runs on the system clock, so moving the manual clock by a minute does not touch
    // the timers of the QUIC connection.
    auto c = qor_net::endpoint::free_builder(*fam.home_keys, true, {"qor/diag/1"},
                                             qor_clock::SystemClock::shared());
    // Port 0 lets the system pick a free port; the phones learn it from local_addrs().
    c.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    // The handler map is empty because serve_next() calls serve() itself.
    ctx = std::make_unique<qor_net::node::NodeCtx>(
        *qor_quic::Endpoint::bind(ioc.get_executor(), c), fam.home_keys, fam.genesis->family(),
        record, clock, qor_net::node::NetConfig::computer(3, "home"), std::nullopt,
        std::map<qor_net::codes::Alpn, std::shared_ptr<qor_net::node::SessionHandler>>{});
    // The capture is shared by the whole process, so lines of an earlier test would spoil the
    // exact count in AFailedStoreCanBeTriedAgainAtOnce.
    qor_testkit::LogCapture::get().clear();
  }

  void TearDown() override {
    // Closing the endpoints lets coroutines still waiting on them finish while ctx and the handler
    // exist. The io_context then runs until it has no work left, for 20 s at most.
    for (auto& e : phones) e.close();
    ctx->endpoint.close();
    // An io_context that has stopped returns from its run calls at once until it is restarted.
    ioc.restart();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ioc.stopped() && std::chrono::steady_clock::now() < until) ioc.run_one_for(20ms);
  }

  // Takes the next connection and serves its session to the end.
  qa::JoinHandle<void> serve_next() {
    // The lambda captures nothing and gets pointers as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, which is gone when this function
    // returns.
    auto body = [](qor_net::node::NodeCtx* ctx,
                   const DiagnosticsHandler* h) -> qa::asio::awaitable<void> {
      auto in = co_await ctx->endpoint.accept();
      if (!in) co_return;
      auto accepted = co_await in->handshake();
      if (!accepted) co_return;
      auto conn = accepted->connection;
      auto s =
          co_await qor_net::session::accept(*ctx, conn, conn.peer(), qor_net::codes::Alpn::diag);
      // A session refused by accept() ends the task here, before the handler sees it.
      if (!s) co_return;
      co_await serve(std::move(*s), *h);
    };
    return qa::spawn(ioc.get_executor(), body(ctx.get(), &handler));
  }

  // A session of the device with these keys, its messages sent in order;
  // every message the computer sent back.
  std::vector<Map> session(const qor_crypto::device::SharedDeviceKeys& keys,
                           std::vector<Map> messages) {
    // Blocks until the exchange is over. A list whose report will be stored needs bye() at its
    // end: the handler otherwise waits for one on the manual clock, which nobody moves during this
    // call.
    std::vector<Map> got;
    run([&]() -> qa::asio::awaitable<void> {
      // Started before the phone connects, so the computer's side is there to accept it.
      auto served = serve_next();
      auto pc = qor_net::endpoint::free_builder(*keys, false, {}, qor_clock::SystemClock::shared());
      pc.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
      // Kept in the fixture so the endpoint outlives this coroutine; TearDown closes it.
      phones.push_back(*qor_quic::Endpoint::bind(ioc.get_executor(), pc));
      auto conn = co_await phones.back().connect(TestFamily::id(fam.home),
                                                 ctx->endpoint.local_addrs(), "qor/diag/1");
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      ph::Greeting g;
      g.family = fam.genesis->family();
      auto control = co_await ph::Control::open(*conn, g, clock);
      if (!control) {
        // A refusal while opening gives no message list, so its description is put under key 99 of
        // an Error map made here. The Mirror test reads it from there; error_text() looks at key 3
        // and finds nothing.
        got.push_back(Map{}.with(0, 3u).with(99, control.error()));
        co_return;
      }
      for (auto& m : messages) (void)co_await (*control)->send(std::move(m));
      // Reads until the computer ends the session. The join after it makes sure serve() has
      // returned, so the files can be checked without a race.
      while (co_await (*control)->next()) {
      }
      (void)co_await served.join();
      got = (*control)->received();
    });
    return got;
  }

  template <class F>
  void run(F&& body) {
    // The body stays alive for the whole call, which its coroutine needs, as it reaches the
    // captures through the lambda object.
    const auto end = qor_testkit::run_to_end(ioc, std::forward<F>(body)());
    // ASSERT leaves only this function; the caller goes on with whatever it has, and the test is
    // marked as failed.
    ASSERT_TRUE(end.done) << "the test did not finish in time";
    if (end.failure) std::rethrow_exception(end.failure);
  }

  static Map report(std::string text) { return DiagReport{std::move(text)}.to_map(); }
  static Map bye() { return Map{}.with(0, kind::bye); }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code a missing folder reads as an empty list. That matters for refused
    // reports, since the folder is first made by store().
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The one message of this type, or none.
  static std::optional<Map> of_type(const std::vector<Map>& got, std::uint64_t type) {
    for (const auto& m : got)
      if (key_u(m, 0) == type) return m;
    return std::nullopt;
  }
  // The text of the computer's last Error.
  static std::string error_text(const std::vector<Map>& got) {
    // Searches from the end, so the last Error wins. The result is empty both when no Error came
    // and when it carried no text.
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      if (key_u(*it, 0) == 3u) {
        const auto* t = it->get_text(qor_cbor::Value(3u));
        return t ? *t : "";
      }
    }
    return "";
  }

  // Members are built in this order and destroyed in reverse: the io_context outlives the
  // endpoints that run on it, and folder and clock exist before the handler takes them.
  boost::asio::io_context ioc;
  TestFamily fam;
  qor_net::shared::SharedRecord record{fam.record_for(TestFamily::id(fam.home))};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_testkit::TempDir dir{"qor-diag"};
  fs::path folder = dir.path() / "logs";
  DiagnosticsHandler handler{folder, clock};
  std::unique_ptr<qor_net::node::NodeCtx> ctx;
  std::vector<qor_quic::Endpoint> phones;
};

TEST_F(DiagTest, AReportOfTheLimitIsStoredByteForByteAndOneMoreIsRefused) {
  std::string text(kMaxText, 'a');
  // White space at both ends shows that trimming is used for the blank check alone and does not
  // change what is stored.
  text.front() = ' ';
  text.back() = '\n';
  auto got = session(fam.phone_keys, {report(text), bye()});
  auto saved = of_type(got, kind::diag_saved);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(key_u(*saved, 1), kMaxText);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(qor_testkit::read_file(folder / files()[0]), text);

  // With the minute over, the size is the only reason left to refuse the next report.
  clock->advance(60s);
  got = session(fam.phone_keys, {report(std::string(kMaxText + 1, 'b'))});
  EXPECT_EQ(error_text(got), "the text is over 1,000,000 bytes");
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(DiagTest, ABlankReportIsEmpty) {
  // U+3000 is a space outside ASCII, so the blank check has to know Unicode white space.
  const auto got = session(fam.phone_keys, {report(" \n\t\r\n\u3000 ")});
  EXPECT_EQ(error_text(got), "the text is empty");
  EXPECT_TRUE(files().empty());
}

TEST_F(DiagTest, OneReportAMinutePerPhone) {
  (void)session(fam.phone_keys, {report("first"), bye()});
  // Leaves 60,000 - 59,500 = 500 ms, the number expected under key 4 of the busy message.
  clock->advance(59'500ms);
  const auto got = session(fam.phone_keys, {report("second")});
  std::optional<Map> busy;
  for (const auto& m : got)
    if (key_u(m, 0) == 3u && key_u(m, 1) == qor_net::codes::ErrorCode::busy.code()) busy = m;
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(key_u(*busy, 4), 500u);
  EXPECT_EQ(key_u(*busy, 5), kind::diag_report);
  EXPECT_EQ(files().size(), 1u);
  // Brings the gap to exactly 60 s since the first report. That the third is taken also shows that
  // the refused second one did not start a new minute.
  clock->advance(500ms);
  EXPECT_TRUE(of_type(session(fam.phone_keys, {report("third"), bye()}), kind::diag_saved));
}

TEST_F(DiagTest, AFailedStoreCanBeTriedAgainAtOnce) {
  // A file where the folder should be: nothing can be written.
  qor_testkit::write_file(folder, "in the way");
  auto got = session(fam.phone_keys, {report("one")});
  EXPECT_EQ(error_text(got), "could not write the file");
  EXPECT_EQ(qor_testkit::LogCapture::get()
                .with_message("a phone's diagnostics could not be saved")
                .size(),
            1u);
  fs::remove(folder);
  // The clock has not moved since the failed try, so this succeeds only because release() took the
  // reservation back.
  got = session(fam.phone_keys, {report("two"), bye()});
  EXPECT_TRUE(of_type(got, kind::diag_saved).has_value());
}

TEST_F(DiagTest, AnEleventhReportLeavesThePhonesTenNewestAndNothingElseTouched) {
  fs::create_directories(folder);
  // Dated 2020 and named for another device: it must survive, because pruning looks at one phone's
  // prefix.
  const std::string other =
      "phone-" + TestFamily::id(fam.mirror).short_text() + "-2020-01-01T00-00-00Z.txt";
  qor_testkit::write_file(folder / other, "x");
  qor_testkit::write_file(folder / "quorrel.log", "app log");
  const std::string prefix = "phone-" + TestFamily::id(fam.phone).short_text() + "-";
  // Carries the phone's own prefix, so the first store removes it; it is missing from the expected
  // list below.
  qor_testkit::write_file(folder / (prefix + "2020-01-01T00-00-00Z.txt.tmp"), "left over");
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) {
    // Frees the next minute and gives each report a different second, and so a different name.
    clock->advance(60s);
    auto got = session(fam.phone_keys, {report("report " + std::to_string(i)), bye()});
    ASSERT_TRUE(of_type(got, kind::diag_saved).has_value()) << i;
    // The clock has stood still since the store, so the same name comes out here.
    names.push_back(report_name(TestFamily::id(fam.phone), clock->wall_ms()));
  }
  // Eleven names without the first leave the ten that must remain.
  std::vector<std::string> want(names.begin() + 1, names.end());
  want.push_back(other);
  want.push_back("quorrel.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
}

TEST_F(DiagTest, OnlyAPhoneSendsAndThreeOtherMessagesAreAllowed) {
  // The session's own role table turns a Mirror away before the handler
  // sees it (role_not_allowed, 14); the handler refuses it again.
  auto got = session(fam.mirror_keys, {report("from a computer")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].get_text(qor_cbor::Value(99u)), "answered with type 3 code 14");
  EXPECT_TRUE(files().empty());

  // Type 40 is none the handler knows, so each one counts toward the limit of three.
  const Map other = Map{}.with(0, 40u);
  got = session(fam.phone_keys, {other, other, other, report("after three"), bye()});
  EXPECT_TRUE(of_type(got, kind::diag_saved).has_value());
  clock->advance(60s);
  // The fourth unknown message ends the session, so the report behind it is never read.
  got = session(fam.phone_keys, {other, other, other, other, report("too late")});
  EXPECT_EQ(error_text(got), "no diag_report came");
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(DiagTest, ThirtySecondsOfSilenceEndTheSessionInOrder) {
  std::vector<Map> got;
  // Written out instead of using session(), because the clock has to move while the session is
  // still open.
  run([&]() -> qa::asio::awaitable<void> {
    auto served = serve_next();
    auto pc = qor_net::endpoint::free_builder(*fam.phone_keys, false, {},
                                              qor_clock::SystemClock::shared());
    pc.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    phones.push_back(*qor_quic::Endpoint::bind(ioc.get_executor(), pc));
    auto conn = co_await phones.back().connect(TestFamily::id(fam.home),
                                               ctx->endpoint.local_addrs(), "qor/diag/1");
    CO_ASSERT_TRUE(conn.has_value());
    ph::Greeting g;
    g.family = fam.genesis->family();
    auto control = co_await ph::Control::open(*conn, g, clock);
    CO_ASSERT_TRUE(control.has_value());
    // The session's wait runs on the manual clock: moved on until it ends.
    for (int i = 0; i < 600 && !served.is_finished(); ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      clock->advance(1s);
    }
    EXPECT_TRUE(served.is_finished());
    while (co_await (*control)->next()) {
    }
    got = (*control)->received();
  });
  // An orderly close sends a bye and no Error, which sets the silent case apart from a refused
  // one.
  EXPECT_EQ(error_text(got), "");
  EXPECT_TRUE(of_type(got, kind::bye).has_value());
  EXPECT_TRUE(files().empty());
}

TEST(DiagNames, TheTimeIsTheUtcTimeDateWouldWrite) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(9);
  // 951782400 s is day 11016, which is 29 February 2000 and the last day of a 400 year era in
  // civil(): doe is 146096 and yoe must stay 399. The last value is the final second of year 9999,
  // the end of the four-digit years.
  for (std::uint64_t s : {0ull, 951782400ull, 1780272000ull, 4102444799ull, 253402300799ull}) {
    // Needs a date command that takes "-d @seconds", as the GNU one does.
    const auto r =
        qor_testkit::run_command("date -u -d @" + std::to_string(s) + " +%Y-%m-%dT%H-%M-%SZ");
    ASSERT_EQ(r.status, 0);
    const std::string want = r.out.substr(0, r.out.find('\n'));
    // The added 999 ms must not carry into the next second.
    EXPECT_EQ(report_name(d, s * 1000 + 999), "phone-" + d.short_text() + "-" + want + ".txt");
  }
}

}  // namespace
}  // namespace qor_transfer::diag
