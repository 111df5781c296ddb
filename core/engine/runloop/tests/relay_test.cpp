/*
 * Checks how relay addresses are parsed, how one relay_sync brings an address onto a node, and how
 * relay_setup repeats that for nodes put in place later. The scripted node notes its calls, which
 * show what was done and in which order. Nothing waits in real time: a coroutine moves when the
 * test loop is drained, and its waits end when the test advances the manual clock. Drain and
 * advance therefore alternate, and times can be compared to the millisecond.
 */
#include <gtest/gtest.h>

#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/engine/runloop/relay.hpp"
#include "qor/engine/runloop/running_engine.hpp"
#include "qor/engine/scripted/stand_in.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_engine {
namespace {

using namespace std::chrono_literals;
using Kind = RelayState::Kind;

TEST(RelayAddress, Parses) {
  // Spaces around the address and an upper-case scheme are accepted. The reasons are matched word
  // for word; "https:relay.example.net", without the two slashes, counts as having no scheme.
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view reason;
  } cases[] = {
      {"https://relay.example.net", true, ""},
      {"https://relay.example.net:8443/", true, ""},
      {"  https://10.0.0.1:3340/relay ", true, ""},
      {"HTTPS://[2001:db8::1]:443", true, ""},
      {"relay.example.net", false, "no scheme"},
      {"relay.example.net:443", false, "no scheme"},
      {"", false, "empty address"},
      {"http://relay.example.net", false, "the scheme is not https"},
      {"ftp://relay.example.net", false, "the scheme is not https"},
      {"https:relay.example.net", false, "no scheme"},
      {"https://", false, "no host"},
      {"https://:443", false, "no host"},
      {"https://relay.example.net:99999", false, "the port is not a number up to 65535"},
      {"https://relay.example.net:", false, "an empty port"},
      {"https://relay.example.net:44a", false, "the port is not a number up to 65535"},
      {"https://relay example.net", false, "not a host name"},
      {"https://user@relay.example.net", false, "a relay address names no user"},
      {"https://[2001:db8::1", false, "an unclosed '['"},
      {"https://relay.example.net/?x=1", false, "a relay address has no query or fragment"},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_address(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Only a refused address has an error to read, so the reason is compared once both sides agree
    // on the refusal; a disagreement has already failed above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

struct RelayFixture : ::testing::Test {
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<StandInState> state = std::make_shared<StandInState>();
  std::shared_ptr<StandInNode> node = std::make_shared<StandInNode>();
  qor_testkit::LogCapture& logs = qor_testkit::LogCapture::get();

  void SetUp() override {
    logs.clear();
    state->set_node(node);
  }

  // One sync, the clock moved in its poll steps until it ends.
  void sync() {
    auto h = qor_async::spawn(loop.ex(), relay_sync(state, clock));
    // The limit of 1000 steps makes a sync that never ends fail the assertion below instead of
    // hanging the test.
    for (int i = 0; i < 1000 && !h.is_finished(); ++i) {
      loop.drain();
      // Leaving before the advance keeps the clock at the moment the sync ended; the refusal test
      // counts its ten minutes from there.
      if (h.is_finished()) break;
      clock->advance(kRelayPoll);
    }
    loop.drain();
    ASSERT_TRUE(h.is_finished());
  }
};

TEST_F(RelayFixture, AnAddressThatDoesNotParseBlocksTheRelay) {
  state->set_relay_url("http://relay.example.net");
  sync();
  const auto warned = logs.with_message("the relay address is not usable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(warned[0].target, "qor_api::state::relay_client");
  EXPECT_EQ(warned[0].fields.at("error"), "not a relay address: the scheme is not https");
  EXPECT_EQ(state->relay_block(), "bad_relay_address");
  // Parsing comes before any call to the node, so a bad address leaves the node as it was.
  EXPECT_TRUE(node->calls().empty());
}

TEST_F(RelayFixture, NothingWithoutAnAddressOrANode) {
  sync();
  EXPECT_TRUE(node->calls().empty());
  state->set_relay_url("https://relay.example.net");
  state->set_node(nullptr);
  sync();
  EXPECT_TRUE(node->calls().empty());
  EXPECT_EQ(state->relay_block(), std::nullopt);
}

TEST_F(RelayFixture, ARefusalBlocksTheRelayForTenMinutes) {
  const std::string url = "https://relay.example.net";
  state->set_relay_url(url);
  node->script_relay_states(
      {{Kind::connecting, ""}, {Kind::connecting, ""}, {Kind::refused, "not a member"}});
  // The first two reads say connecting and each costs one 25 ms poll wait, so the third read, the
  // refusal, comes 50 ms after the start.
  const auto refused_at = clock->wall_ms() + 2 * 25;
  sync();
  EXPECT_EQ(node->calls(), (std::vector<std::string>{
                               "relay_disable", "insert_relay " + url, "set_relay_address " + url,
                               "relay_state", "relay_state", "relay_state", "relay_disable"}));
  EXPECT_TRUE(logs.with_message("relay set up on the endpoint").size() == 1);
  EXPECT_EQ(state->relay_block(), "relay_refused");
  EXPECT_EQ(state->relay_retry_ms(), refused_at + 600'000);

  // Within the ten minutes a sync does nothing at all.
  clock->advance(std::chrono::milliseconds(600'000 - 1));
  // The earlier sync ended on the refusal itself, so the clock now stands 1 ms short of the retry
  // time.
  const auto before = node->calls().size();
  sync();
  EXPECT_EQ(node->calls().size(), before);

  // Then it tries again; the node already has the address, so it only
  // settles, and a connection clears the block.
  clock->advance(1ms);
  // The clock now equals the retry time, which is already enough to try again.
  node->script_relay_states({{Kind::connected, ""}});
  sync();
  const auto calls = node->calls();
  EXPECT_EQ(
      std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
      (std::vector<std::string>{"relay_state"}));
  EXPECT_EQ(state->relay_block(), std::nullopt);
}

TEST_F(RelayFixture, StillConnectingAfterFiveSecondsLeavesTheBlockAlone) {
  state->set_relay_url("https://relay.example.net");
  // Set by hand without a retry time, so the sync is not held back and really runs its five
  // seconds against an existing block.
  state->set_relay_block("relay_refused");
  node->script_relay_states({{Kind::connecting, ""}});
  const auto start = clock->monotonic();
  sync();
  // Five seconds are 200 poll steps of 25 ms, well inside the 1000 that sync() allows.
  EXPECT_EQ(clock->monotonic().saturating_since(start), 5s);
  EXPECT_EQ(state->relay_block(), "relay_refused");
  EXPECT_EQ(state->relay_retry_ms(), 0u);
}

TEST_F(RelayFixture, AClosedEndpointGetsNoRelayButTheAddressIsRecorded) {
  const std::string url = "https://relay.example.net";
  state->set_relay_url(url);
  node->set_endpoint_closed(true);
  sync();
  // The node notes an insert only when it takes the relay, so the refused insert is missing from
  // this list.
  EXPECT_EQ(node->calls(),
            (std::vector<std::string>{"relay_disable", "set_relay_address " + url, "relay_state"}));
  EXPECT_EQ(node->relay_address(), url);
}

// A family made after the wait, and a node started again later, each get
// the relay on their own endpoint; the task ends with the state.
TEST(RelaySetup, PutsTheRelayOnEachNodePutInPlaceAfterTheWait) {
  qor_async::TestLoop loop;
  auto clock = qor_clock::ManualClock::shared();
  auto state = std::make_shared<StandInState>();
  const std::string url = "https://relay.example.net:8443/";
  state->set_relay_url(url);
  auto task = qor_async::spawn(loop.ex(), relay_setup(state, clock, 200ms));
  auto run = [&] {
    // 400 polls of 25 ms are ten seconds, enough for the 200 ms wait and a full settle of five
    // seconds.
    for (int i = 0; i < 400; ++i) {
      loop.drain();
      clock->advance(kRelayPoll);
    }
    loop.drain();
  };
  run();
  EXPECT_FALSE(task.is_finished());

  const std::vector<std::string> put_on{"relay_disable", "insert_relay " + url,
                                        "set_relay_address " + url, "relay_state"};
  for (int n = 0; n < 2; ++n) {
    auto node = std::make_shared<StandInNode>();
    node->script_relay_states({{Kind::connected, ""}});
    state->set_relay_block("relay_refused");
    state->set_node(node);
    run();
    EXPECT_EQ(node->calls(), put_on) << n;
    EXPECT_EQ(node->relay_address(), url);
    EXPECT_EQ(state->relay_block(), std::nullopt);
  }

  // The test gives up its last owner; the state can expire only if the waiting task holds no owner
  // of its own.
  std::weak_ptr<StandInState> gone = state;
  state.reset();
  run();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace qor_engine
