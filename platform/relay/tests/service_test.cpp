// The relay program's working part in this process, on a clock of the
// test's own: its log lines, the minute's summary, and the allow list read
// again.

#include "qor/relay/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "client.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_relay {
namespace {

namespace asio = boost::asio;
using test::Client;
using test::device_id;
using test::First;
using test::join;
using test::next_frame;
using test::seed_of;

// Each test gets a real RelayService on a loopback port, driven by a manual clock, with its log
// lines gathered in `lines`. Time moves only when a test advances the clock.
class RelayServiceTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here early and leaves `service` null, which the
  // destructor has to allow for.
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    trust = *ClientTrust::load(dir.path() / "relay.pem");
    list = dir.path() / "allow.txt";
    // Devices 1 and 2 are on the list; any other number, such as 3, plays the stranger.
    qor_testkit::write_file(list,
                            fmt::format("# the family\n{}\n{}\n", device_id(1), device_id(2)));
    // Port 0 lets the system pick a free port, so the real one is read back from local() once the
    // service is open.
    options.listen = {asio::ip::make_address("127.0.0.1"), 0};
    options.certificate = dir.path() / "relay.pem";
    options.key = dir.path() / "relay.key";
    options.allow_list = list;
    // The log callback can run on the runtime's worker while the test thread reads `lines`, so
    // both sides take `mu`.
    auto opened = RelayService::open(rt.executor(), options, clock, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    ASSERT_TRUE(opened) << opened.error();
    service = *opened;
    port = service->local().port();
    // The handle is kept so that the destructor can wait for run() to return after stop().
    running = rt.spawn(service->run());
  }
  ~RelayServiceTest() override {
    if (service) {
      (void)rt.block_on(stop(service));
      (void)running.wait_blocking();
    }
    // `mu` and `lines` are declared after `rt` and so are destroyed before it. The runtime is shut
    // down here, while the log callback's targets still exist.
    rt.shutdown(std::chrono::seconds(5));
  }
  static asio::awaitable<void> stop(std::shared_ptr<RelayService> s) {
    s->stop();
    co_return;
  }
  static asio::awaitable<void> reload(std::shared_ptr<RelayService> s) { co_await s->reload(); }

  Client joined(std::uint8_t n) {
    // There are two layers of result: the outer one is empty when the task itself failed, the
    // inner one carries join's own error. A refusal by the relay is neither; it arrives later as
    // the first frame.
    auto c = rt.block_on(join(port, trust, seed_of(n), First::proof));
    EXPECT_TRUE(c && *c) << (c && !*c ? c->error() : "the task failed");
    return std::move(**c);
  }
  std::optional<Frame> frame(Client& c) { return *rt.block_on(next_frame(&c)); }
  // Matches by prefix because the lines go on with a port that differs on each run. It takes `mu`,
  // so a caller must not already hold it.
  bool logged(std::string_view start) {
    std::lock_guard lock(mu);
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
  }

  qor_testkit::TempDir dir;
  std::filesystem::path list;
  RelayOptions options;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_async::Runtime rt{{.workers = 1}};
  std::shared_ptr<const ClientTrust> trust;
  std::shared_ptr<RelayService> service;
  qor_async::JoinHandle<void> running;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> lines;
};

// The wait for one clock listener comes first: were the clock advanced before the summary's wait
// had begun, that minute would end later than the test expects.
TEST_F(RelayServiceTest, LinksAreLoggedAndSummedUpEachMinuteOnTheClock) {
  // Only the summary's wait listens to the clock before anyone links.
  ASSERT_TRUE(qor_testkit::eventually([&] { return clock->listener_count() == 1; }));
  Client a = joined(1);
  EXPECT_EQ(frame(a), Frame(Accepted{}));
  EXPECT_TRUE(qor_testkit::eventually(
      [&] { return logged(fmt::format("admitted key={} remote=127.0.0.1:", device_id(1))); }));
  Client stranger = joined(3);
  const auto refused = frame(stranger);
  ASSERT_TRUE(refused && std::holds_alternative<Refused>(*refused));
  EXPECT_TRUE(qor_testkit::eventually(
      [&] { return logged(fmt::format("refused key={} remote=127.0.0.1:", device_id(3))); }));

  // 59,900 ms is just short of the minute, and the 100 ms below complete 60,000. The summary then
  // counts device 1's open link and the one refusal of device 3.
  clock->advance(std::chrono::milliseconds(59'900));
  EXPECT_FALSE(logged("summary"));
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(qor_testkit::eventually(
      [&] { return logged("summary links=1 unproven=0 packets=0 dropped=0 refused=1"); }));
}

TEST_F(RelayServiceTest, TheAllowListReadAgainEndsLinksTakenOffItAndABadOneIsKept) {
  Client a = joined(1);
  Client b = joined(2);
  EXPECT_EQ(frame(a), Frame(Accepted{}));
  EXPECT_EQ(frame(b), Frame(Accepted{}));

  // A list that cannot be read changes nothing.
  qor_testkit::write_file(list, fmt::format("{}\nnot an id\n", device_id(1)));
  (void)rt.block_on(reload(service));
  EXPECT_TRUE(
      logged(fmt::format("allow list not read: {}: line 2: not a device ID; the list in "
                         "use stays",
                         list.string())));
  EXPECT_EQ(service->server()->counts().links, 2u);

  qor_testkit::write_file(list, fmt::format("{}\n", device_id(1)));
  (void)rt.block_on(reload(service));
  EXPECT_TRUE(logged("allow list read again: 1 device(s)"));
  EXPECT_EQ(frame(b), std::nullopt);  // ended
  // The log line and the count may come after b sees its link end, so they are polled. The one
  // link left is a's.
  EXPECT_TRUE(qor_testkit::eventually([&] {
    return logged(fmt::format("ended key={} remote=127.0.0.1:", device_id(2))) &&
           service->server()->counts().links == 1;
  }));
  {
    std::lock_guard lock(mu);
    // Only b's link has ended so far, so the first such line is its own.
    const auto ended =
        std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("ended"); });
    ASSERT_NE(ended, lines.end());
    EXPECT_NE(ended->find("reason=\"not_allowed\""), std::string::npos) << *ended;
  }
  // The new list also governs later links: device 2, admitted at the start, is now refused.
  Client again = joined(2);
  const auto refused = frame(again);
  ASSERT_TRUE(refused && std::holds_alternative<Refused>(*refused));
  EXPECT_EQ(std::get<Refused>(*refused).reason, "not_allowed");
}

// The faults are set up one at a time, each mended before the next, so every message can be tied
// to its own cause. run() is never called; open() alone reports them all.
TEST(RelayServiceOpen, FaultsAreSaidBeforeAnythingListens) {
  qor_testkit::TempDir dir;
  if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
  ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
  qor_async::Runtime rt{{.workers = 1}};
  RelayOptions options;
  options.listen = {asio::ip::make_address("127.0.0.1"), 0};
  options.certificate = dir.path() / "relay.pem";
  options.key = dir.path() / "missing.key";
  auto none = [](std::string_view) {};
  auto r = RelayService::open(rt.executor(), options, qor_clock::SystemClock::shared(), none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing.key"), std::string::npos) << r.error();

  options.key = dir.path() / "relay.key";
  options.allow_list = dir.path() / "no-list.txt";
  r = RelayService::open(rt.executor(), options, qor_clock::SystemClock::shared(), none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot read " + options.allow_list->string())) << r.error();

  // The address taken by another.
  options.allow_list.reset();
  auto first = RelayService::open(rt.executor(), options, qor_clock::SystemClock::shared(), none);
  ASSERT_TRUE(first) << first.error();
  // local() holds the port really bound. With port 0 again, the second open() would be given
  // another free port and succeed. `first` stays in scope to keep the address taken.
  options.listen = (*first)->local();
  r = RelayService::open(rt.executor(), options, qor_clock::SystemClock::shared(), none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot listen on 127.0.0.1:")) << r.error();
}

}  // namespace
}  // namespace qor_relay
