// The relay keeper on a scripted connection and relay status, its waits on
// a manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qor/async/mpsc.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/session/keeper.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::session {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using qor_quic::RelayStatus;

// Drives keep_to_the_relay_with through a link whose events are all produced by hand. Path lists
// enter through a channel, relay status through a watch, and a close is recorded in `closed_with`
// and wakes whoever waits in closed(). The fixture's start, after and paths drain the loop before
// they return, so a test sees the keeper's reaction at once; set does not, and needs a drain or a
// step of the clock after it.
class ScriptedLink final : public KeeperLink {
 public:
  ScriptedLink() {
    auto [tx, rx] = qor_async::mpsc::channel<std::vector<bool>>(16);
    paths_tx.emplace(std::move(tx));
    paths_rx_.emplace(std::move(rx));
  }
  asio::awaitable<std::optional<std::vector<bool>>> next_paths() override {
    co_return co_await paths_rx_->recv();
  }
  void close(std::uint64_t code, std::string_view reason) override {
    // The first close wins. A later one, such as the fixture's own at the end of a test, leaves
    // the recorded code and reason alone.
    if (closed_with) return;
    closed_with = {code, std::string(reason)};
    closed_.notify_waiters();
  }
  asio::awaitable<void> closed() override {
    // A close made before this call is found in `closed_with`, so the wait does not depend on a
    // notification that has already gone out.
    if (!closed_with) co_await closed_.notified();
  }
  qor_quic::RelayStatusList relay_status() override { return status_.borrow(); }
  asio::awaitable<bool> relay_changed() override {
    co_return (co_await watch_.changed()).has_value();
  }

  void set(qor_quic::RelayStatusList list) { status_.send(std::move(list)); }

  // Optional so that the fixture can drop the sender while the link still lives.
  std::optional<qor_async::mpsc::Sender<std::vector<bool>>> paths_tx;
  std::optional<std::pair<std::uint64_t, std::string>> closed_with;

 private:
  std::optional<qor_async::mpsc::Receiver<std::vector<bool>>> paths_rx_;
  qor_async::Notify closed_;
  qor_async::watch::Sender<qor_quic::RelayStatusList> status_{
      qor_async::watch::channel<qor_quic::RelayStatusList>({}).first};
  // Must stay below `status_`: members are initialised in the order of declaration, and this one
  // subscribes to it.
  qor_async::watch::Receiver<qor_quic::RelayStatusList> watch_ = status_.subscribe();
};

struct KeeperFixture : ::testing::Test {
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  qor_quic::RelayUrl url = *qor_quic::RelayUrl::parse("https://relay.example");
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");

  KeeperFixture() { log.clear(); }
  // Closes the link and drops the path sender before the last drain, so the keeper's coroutines
  // can run to their end while the loop still exists.
  ~KeeperFixture() override {
    link->close(0, "end of test");
    link->paths_tx.reset();
    loop.drain();
  }

  RelayStatus status(RelayStatus::State s, std::optional<std::string> failure = std::nullopt,
                     std::optional<std::string> refusal = std::nullopt) const {
    return RelayStatus{url, s, std::move(failure), std::move(refusal)};
  }
  void start(std::optional<qor_quic::RelayUrl> relay) {
    keep_to_the_relay_with(loop.ex(), link, std::move(relay), clock);
    loop.drain();
  }
  void after(std::chrono::milliseconds d) {
    clock->advance(d);
    loop.drain();
  }
  void paths(std::vector<bool> p) {
    (void)link->paths_tx->try_send(std::move(p));
    loop.drain();
  }
  // The `denied` field of the newest cut line; "no line" tells a cut that never happened from one
  // logged as "false".
  std::string cut_line_denied() const {
    const auto lines =
        log.with_message("forced relay path: the link to the relay is cut, the connection ends");
    return lines.empty() ? "no line" : lines.back().fields.at("denied");
  }
};

// A true entry stands for a relay path. One is enough wherever it is in the list, so the second
// list, with true in last place, keeps the connection open.
TEST_F(KeeperFixture, LosingTheLastRelayPathEndsTheConnection) {
  start(std::nullopt);
  paths({true, false});
  paths({false, true, true});
  EXPECT_FALSE(link->closed_with);
  paths({false, false});  // direct paths remain, the relay's is gone
  ASSERT_TRUE(link->closed_with);
  EXPECT_EQ(*link->closed_with, (std::pair<std::uint64_t, std::string>{0, "relay path gone"}));
  EXPECT_EQ(
      log.with_message("forced relay path: the relay path is gone, the connection ends").size(),
      1u);
}

// The link is already down at the start, so the ten seconds count from there: open at 9 s, cut at
// 10 s.
TEST_F(KeeperFixture, ALinkDownForTenSecondsIsCut) {
  link->set({status(RelayStatus::State::connecting)});
  start(url);
  after(9s);
  EXPECT_FALSE(link->closed_with);
  after(1s);
  ASSERT_TRUE(link->closed_with);
  EXPECT_EQ(link->closed_with->second, "relay link cut");
  EXPECT_EQ(cut_line_denied(), "false");
}

// A return to connected starts the grace anew. The second outage begins 7 s into the test and is
// cut only after 10 s of its own; counted from the first outage, the limit would have passed
// during the 9 s step.
TEST_F(KeeperFixture, ALinkBackWithinTheGraceKeeps) {
  link->set({status(RelayStatus::State::connected)});
  start(url);
  link->set({status(RelayStatus::State::connecting)});
  after(5s);
  link->set({status(RelayStatus::State::connected)});
  loop.drain();
  after(2s);
  link->set({status(RelayStatus::State::disconnected, "reset by the server")});
  loop.drain();
  after(9s);
  EXPECT_FALSE(link->closed_with);
  after(1s);
  EXPECT_TRUE(link->closed_with);
}

TEST_F(KeeperFixture, ARefusalWhileRunningCutsAtTheNextLook) {
  link->set({status(RelayStatus::State::connected)});
  start(url);
  after(3s);
  // No clock step follows: the drain alone brings the cut, without the ten seconds of grace.
  link->set({status(RelayStatus::State::disconnected, "refused", "not_allowed")});
  loop.drain();
  ASSERT_TRUE(link->closed_with);
  EXPECT_EQ(cut_line_denied(), "true");
}

// The same refusal as in the test above, but present before the keeper starts: it is cut after the
// full 10 s, and still logged as denied.
TEST_F(KeeperFixture, ARefusalFromTheStartWaitsOutTheGrace) {
  link->set({status(RelayStatus::State::disconnected, "refused", "not_allowed")});
  start(url);
  after(9s);
  EXPECT_FALSE(link->closed_with);
  after(1s);
  ASSERT_TRUE(link->closed_with);
  EXPECT_EQ(cut_line_denied(), "true");
}

TEST_F(KeeperFixture, AClosedConnectionEndsTheWatchers) {
  link->set({status(RelayStatus::State::connecting)});
  start(url);
  link->close(7, "closed elsewhere");
  loop.drain();
  after(20s);
  EXPECT_EQ(link->closed_with->second, "closed elsewhere");
  // The link would hide a second close behind the first, so the missing line is what shows that
  // the keeper did not cut.
  EXPECT_EQ(cut_line_denied(), "no line");
}

}  // namespace
}  // namespace qor_net::session
