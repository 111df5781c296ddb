// The advertiser's loop against a fake responder on a hand-moved clock.
#include "qor/net/sdmdns/advertiser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/clock/wait.hpp"
#include "qor/net/addrbook/mdns_record.hpp"
#include "qor/testkit/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using qor_mdns::MdnsError;
using qor_net::sdmdns::MdnsAdvertiseConfig;
using qor_net::sdmdns::MdnsAdvertiser;
using qor_record::state::Role;

constexpr std::uint64_t kDay = 86'400'000;
// The tests count on the manual clock starting exactly on a UTC day boundary; the wait test below
// checks that.
constexpr std::uint64_t kMidnight = qor_clock::ManualClock::kDefaultWallMs;

// What the fake responder saw, shared with the test.
struct Seen {
  // Guards the fields below, which the advertiser's thread writes through the fake daemon while
  // the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<qor_mdns::ServiceRecord> registered;
  std::vector<std::string> unregistered;
  int refusals_left = 0;
  bool unregister_fails = false;
  bool answers = true;  // false: unregister and shutdown never answer
  int shutdowns = 0;

  // Waits (in real time, bounded) for the advertiser's thread to get there.
  template <class Pred>
  bool wait(Pred p) {
    // The predicate runs with mu held, so it must read the fields directly; calling
    // registrations() inside it would lock mu a second time.
    std::unique_lock lock(mu);
    for (int i = 0; i < 1000; ++i) {
      if (p()) return true;
      // Log lines and is_registered() change without a signal on cv, so the wait also looks again
      // every 10 ms. A thousand rounds give about ten seconds before the test fails.
      cv.wait_for(lock, 10ms);
    }
    return p();
  }
};

// An answer fixed at construction: ready returns at once, silent returns only when the manual
// clock reaches the deadline.
class SilentOrReady final : public qor_mdns::Pending {
 public:
  SilentOrReady(std::shared_ptr<const qor_clock::Clock> clock, bool ready)
      : wait_(std::move(clock)), ready_(ready) {}
  bool wait_until(qor_clock::MonoTime deadline) override {
    std::unique_lock lock(wait_.mutex());
    return wait_.wait_until(lock, deadline, [&] { return ready_; });
  }

 private:
  qor_clock::ClockWait wait_;
  bool ready_;
};

// Accepts or refuses by the switches in Seen and notes each call there. Seen is shared, so the
// test can still read it after the advertiser's thread has destroyed the daemon.
class FakeDaemon final : public qor_mdns::Daemon {
 public:
  FakeDaemon(std::shared_ptr<Seen> seen, qor_clock::SharedClock clock)
      : seen_(std::move(seen)), clock_(std::move(clock)) {}

  std::expected<qor_mdns::ServiceRecord, MdnsError> make_record(
      std::string_view type, std::string_view instance, std::string_view host, std::uint16_t port,
      std::vector<std::pair<std::string, std::string>> txt) override {
    return qor_mdns::ServiceRecord{
        std::string(type), std::string(instance), std::string(host), port, std::move(txt), true};
  }
  std::expected<std::string, MdnsError> register_record(qor_mdns::ServiceRecord r) override {
    std::lock_guard lock(seen_->mu);
    // Signalling before the change is sound because the lock is held to the end of the call: a
    // woken waiter can't look until the record is in.
    seen_->cv.notify_all();
    if (seen_->refusals_left > 0) {
      --seen_->refusals_left;
      // A refused attempt leaves an empty record, so wait_registrations counts attempts and not
      // only successes.
      seen_->registered.push_back({});
      return std::unexpected(MdnsError(MdnsError::Kind::refused, "name taken"));
    }
    // The service type already ends in a dot, so instance "x" becomes "x._qorhome._udp.local.",
    // the name the loop later passes to unregister.
    std::string full = r.instance + "." + r.service_type;
    seen_->registered.push_back(std::move(r));
    return full;
  }
  std::expected<std::unique_ptr<qor_mdns::Pending>, MdnsError> unregister(
      std::string_view name) override {
    std::lock_guard lock(seen_->mu);
    seen_->cv.notify_all();
    seen_->unregistered.emplace_back(name);
    if (seen_->unregister_fails)
      return std::unexpected(MdnsError(MdnsError::Kind::refused, "unknown record"));
    return std::make_unique<SilentOrReady>(clock_, seen_->answers);
  }
  std::expected<std::unique_ptr<qor_mdns::Pending>, MdnsError> shutdown() override {
    std::lock_guard lock(seen_->mu);
    seen_->cv.notify_all();
    ++seen_->shutdowns;
    return std::make_unique<SilentOrReady>(clock_, seen_->answers);
  }

 private:
  std::shared_ptr<Seen> seen_;
  qor_clock::SharedClock clock_;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::sdmdns");

  // The capture is fetched by target and not owned by the fixture, so it is emptied before each
  // test to let the message counts start from zero.
  void SetUp() override { log.clear(); }

  MdnsAdvertiseConfig config(Role role = Role::photo_home) {
    MdnsAdvertiseConfig c;
    c.clock = clock;
    c.family.bytes.fill(0x11);
    c.device.bytes.fill(0x22);
    c.port = 47801;
    c.role = role;
    c.addrs = {qor_net::addrbook::SocketAddr::v4({10, 0, 0, 5}, 47801)};
    return c;
  }
  MdnsAdvertiser start(MdnsAdvertiseConfig c, bool flag = true) {
    // The factory runs on the advertiser's thread, so it holds its own shared pointers and doesn't
    // reach into the fixture.
    return MdnsAdvertiser::start(
        std::move(c), flag,
        [seen = seen,
         clock = clock]() -> std::expected<std::unique_ptr<qor_mdns::Daemon>, MdnsError> {
          return std::make_unique<FakeDaemon>(seen, clock);
        });
  }
  std::size_t registrations() {
    std::lock_guard lock(seen->mu);
    return seen->registered.size();
  }
  void wait_registrations(std::size_t n) {
    // A failed ASSERT in a helper leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(seen->wait([&] { return seen->registered.size() >= n; }))
        << "waited for registration " << n;
  }
};

TEST(MdnsWait, RunsToTheNextUtcMidnight) {
  using qor_net::sdmdns::ms_to_next_utc_day;
  EXPECT_EQ(ms_to_next_utc_day(kMidnight - 1), 1u);
  EXPECT_EQ(ms_to_next_utc_day(kMidnight), kDay);
  EXPECT_EQ(ms_to_next_utc_day(kMidnight + kDay / 2), kDay / 2);
  // Zero is itself a midnight, so the wait is a whole day and never 0, which would make the loop
  // spin.
  EXPECT_EQ(ms_to_next_utc_day(0), kDay);
}

TEST_F(Fixture, ARegistrationJustBeforeMidnightIsRenewedOneMillisecondLaterWithTheNewDaysNames) {
  // Set before the start, so the first pass already sees the old day and computes a wait of 1 ms.
  clock->set_wall_ms(kMidnight - 1);
  auto cfg = config();
  MdnsAdvertiser adv = start(cfg);
  wait_registrations(1);
  EXPECT_TRUE(seen->wait([&] { return adv.is_registered(); }));
  clock->advance(1ms);
  wait_registrations(2);
  // The loop logs after the daemon has accepted the record, so the second registration alone
  // doesn't prove the second message is there.
  ASSERT_TRUE(
      seen->wait([&] { return log.with_message("mDNS: registered _qorhome._udp").size() == 2; }));

  // Taken only after the waits, which lock mu themselves. It is also declared after adv and so
  // released first; otherwise adv's destructor would join a thread blocked on mu in unregister.
  std::lock_guard lock(seen->mu);
  const auto& first = seen->registered[0];
  const auto& second = seen->registered[1];
  EXPECT_EQ(first.instance, qor_net::addrbook::mdns_instance_name(cfg.device, kMidnight - 1));
  EXPECT_EQ(second.instance, qor_net::addrbook::mdns_instance_name(cfg.device, kMidnight));
  EXPECT_NE(first.instance, second.instance);
  EXPECT_EQ(first.host, first.instance + ".local.");
  EXPECT_EQ(first.service_type, "_qorhome._udp.local.");
  EXPECT_EQ(second.port, 47801);
  EXPECT_EQ(second.txt, qor_net::addrbook::mdns_txt(cfg.family, cfg.device, Role::photo_home, true,
                                                    cfg.addrs, kMidnight));
  // Only the first day's record has been withdrawn; the second stays registered until adv is
  // destroyed.
  ASSERT_EQ(seen->unregistered.size(), 1u);
  EXPECT_EQ(seen->unregistered[0], first.instance + "._qorhome._udp.local.");
  const auto infos = log.with_message("mDNS: registered _qorhome._udp");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].fields.at("port"), "47801");
}

TEST_F(Fixture, ARegistrationAtMidnightWaitsAWholeDay) {
  MdnsAdvertiser adv = start(config());
  wait_registrations(1);
  // Just short of a day: the same day's record stands. The thread may wake
  // on any move of the clock, but finds nothing changed.
  clock->advance(std::chrono::milliseconds(kDay - 1));
  clock->advance(0ms);
  EXPECT_EQ(registrations(), 1u);
  // This completes the day: kDay - 1 plus 1 ms reaches the deadline counted from the first pass.
  clock->advance(1ms);
  wait_registrations(2);
}

TEST_F(Fixture, ARefusedRegistrationIsTriedAgainThirtySecondsLater) {
  // The first attempt is refused and uses up the counter, so the second one succeeds.
  seen->refusals_left = 1;
  MdnsAdvertiser adv = start(config());
  wait_registrations(1);
  ASSERT_TRUE(seen->wait(
      [&] { return !log.with_message("mDNS: registration failed; will retry").empty(); }));
  EXPECT_FALSE(adv.is_registered());
  EXPECT_EQ(log.with_message("mDNS: registration failed; will retry")[0].fields.at("error"),
            "name taken");
  // The retry deadline counts from the start of the pass, not from the refusal, so this step
  // reaches it even if the thread hasn't begun to wait yet.
  clock->advance(30s);
  wait_registrations(2);
  EXPECT_TRUE(seen->wait([&] { return adv.is_registered(); }));
  // The refused attempt was never held, so the retry has nothing to withdraw.
  EXPECT_TRUE(seen->unregistered.empty());
}

TEST_F(Fixture, StopTakesTheRecordAwayAndShutsTheDaemonDown) {
  MdnsAdvertiser adv = start(config());
  wait_registrations(1);
  EXPECT_TRUE(seen->wait([&] { return adv.is_registered(); }));
  adv.stop_and_join();
  EXPECT_FALSE(adv.is_registered());
  // Read without the lock because the thread has been joined and nothing else writes to Seen.
  EXPECT_EQ(seen->unregistered.size(), 1u);
  EXPECT_EQ(seen->shutdowns, 1);
  adv.stop_and_join();  // again: returns at once
}

TEST_F(Fixture, ADaemonThatNeverAnswersHoldsTheStopAtMostTwoSecondsEach) {
  seen->answers = false;
  seen->unregister_fails = false;
  auto adv = std::make_unique<MdnsAdvertiser>(start(config()));
  wait_registrations(1);
  // The stop blocks on the manual clock, so it runs on another thread while this one moves the
  // time.
  auto done = std::async(std::launch::async, [&] { adv->stop_and_join(); });
  ASSERT_TRUE(seen->wait([&] { return seen->unregistered.size() == 1; }));
  // The loop takes its deadline before it calls unregister. Once the call is seen, the deadline is
  // already fixed and two seconds are sure to reach it; the shutdown below works the same way.
  clock->advance(2s);
  ASSERT_TRUE(seen->wait([&] { return seen->shutdowns == 1; }));
  clock->advance(2s);
  // These ten seconds are real time, a bound that keeps a hung stop from hanging the test.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(adv->is_registered());
}

TEST_F(Fixture, AFailedTakeAwayIsLoggedAndTheNewDayIsStillRegistered) {
  seen->unregister_fails = true;
  clock->set_wall_ms(kMidnight - 1);
  MdnsAdvertiser adv = start(config());
  wait_registrations(1);
  clock->advance(1ms);
  wait_registrations(2);
  const auto warnings = log.with_message("mDNS: could not take the old record away");
  // The warning is logged before the new day's registration, so it is present by now. The stop at
  // the end of the test fails to withdraw too, but only after this count.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("error"), "unknown record");
  EXPECT_TRUE(seen->wait([&] { return adv.is_registered(); }));
}

TEST_F(Fixture, ADaemonThatCannotBeMadeEndsTheThreadWithOneWarning) {
  {
    // The factory fails, so the loop returns before its first pass and registered keeps its
    // initial false.
    MdnsAdvertiser adv = MdnsAdvertiser::start(config(), true, [] {
      return std::expected<std::unique_ptr<qor_mdns::Daemon>, MdnsError>(
          std::unexpected(MdnsError(MdnsError::Kind::socket, "bind: Address in use")));
    });
    EXPECT_TRUE(seen->wait([&] {
      return !log.with_message("mDNS advertising did not start: no mDNS socket could be opened")
                  .empty();
    }));
    EXPECT_FALSE(adv.is_registered());
    // The thread may have closed the channel already; the send is then refused, and the join still
    // collects the finished thread.
    adv.stop_and_join();
    EXPECT_FALSE(adv.is_registered());
  }  // the drop after stop_and_join returns at once
  const auto warnings =
      log.with_message("mDNS advertising did not start: no mDNS socket could be opened");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("error"), "bind: Address in use");
  // Neither stopping nor destroying the advertiser adds a message to the one warning.
  EXPECT_EQ(log.all().size(), 1u);
}

}  // namespace
