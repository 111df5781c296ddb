// The node's relay link on a real node: putting relays on and off its
// endpoint, the dial plans and the state read from the endpoint's status.

#include <gtest/gtest.h>

#include "node_support.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::node {
namespace {

using qor_quic::RelayStatus;
using testfamily::TestFamily;
using testing::NodeFixture;

// The relays here are made up: no link tries them, the tests set the
// endpoint's status themselves.
NetConfig without_links() {
  NetConfig c = testing::loopback_config();
  c.relay_links = false;
  return c;
}

struct RelayFixture : NodeFixture {
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  Node node = started(without_links());

  // The node member starts before this body runs, so clearing here drops the log lines of its
  // start and each test counts only its own.
  RelayFixture() { log.clear(); }
  ~RelayFixture() override { stop(node); }

  // Messages logged by the relay link alone, oldest first, so that tests can compare both the
  // wording and the order of the steps.
  std::vector<std::string> relay_lines() const {
    std::vector<std::string> out;
    for (const auto& e : log.all()) {
      if (e.target == "qor_net::relay") out.push_back(e.message);
    }
    return out;
  }
  // Read from the endpoint itself, not from the link's own URL, so a test can tell when the two
  // differ.
  std::vector<std::string> endpoint_relays() const {
    std::vector<std::string> out;
    for (const auto& r : node.ctx()->endpoint.relays()) out.push_back(r.text());
    return out;
  }
  // The relay the link would use to dial the phone, as text, or nullopt when it plans none.
  std::optional<std::string> plan() const {
    const auto p = node.ctx()->relay.dial_plan(TestFamily::id(f.phone));
    return p ? std::optional(p->text()) : std::nullopt;
  }
};

TEST_F(RelayFixture, EnableSwitchAndDisable) {
  EXPECT_EQ(node.relay_state().kind, relay::RelayState::Kind::no_relay);
  EXPECT_FALSE(plan());
  // Disabling with no relay set is a no-op and logs nothing.
  run(node.relay_disable());
  EXPECT_TRUE(relay_lines().empty());

  ASSERT_TRUE(run(node.relay_enable("https://a.example")));
  EXPECT_EQ(relay_lines(), std::vector<std::string>{"relay set up on the endpoint"});
  // The URL is kept in normal form: the text given had no path, and it comes back with a closing
  // slash.
  EXPECT_EQ(node.relay_url(), "https://a.example/");
  EXPECT_EQ(plan(), "https://a.example/");
  EXPECT_EQ(endpoint_relays(), std::vector<std::string>{"https://a.example/"});
  // Just after enabling, before the endpoint reports on the relay.
  EXPECT_EQ(node.relay_state().kind, relay::RelayState::Kind::connecting);

  // The URL in use again: nothing at all.
  log.clear();
  ASSERT_TRUE(run(node.relay_enable("HTTPS://A.example/")));
  EXPECT_TRUE(relay_lines().empty());

  // Changing relays takes the old one off before the new one goes on, so the endpoint ends with
  // one relay, not two. The port stays part of the URL.
  ASSERT_TRUE(run(node.relay_enable("https://b.example:8443")));
  EXPECT_EQ(relay_lines(), (std::vector<std::string>{"relay taken off the endpoint (local-only)",
                                                     "relay set up on the endpoint"}));
  EXPECT_EQ(node.relay_url(), "https://b.example:8443/");
  EXPECT_EQ(plan(), "https://b.example:8443/");
  EXPECT_EQ(endpoint_relays(), std::vector<std::string>{"https://b.example:8443/"});

  // Not a relay address: refused, B kept.
  log.clear();
  // The address is parsed before anything changes, so a failure leaves the relay in use as it was.
  auto bad = run(node.relay_enable("http://c.example"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), NetError::Kind::connect);
  EXPECT_EQ(bad.error().detail(), "not a relay address: the scheme is not https");
  EXPECT_EQ(node.relay_url(), "https://b.example:8443/");
  EXPECT_TRUE(relay_lines().empty());

  run(node.relay_disable());
  EXPECT_EQ(relay_lines(), std::vector<std::string>{"relay taken off the endpoint (local-only)"});
  EXPECT_FALSE(plan());
  EXPECT_TRUE(endpoint_relays().empty());
  EXPECT_EQ(node.relay_state().kind, relay::RelayState::Kind::no_relay);
}

TEST_F(RelayFixture, StateFollowsTheEndpoint) {
  ASSERT_TRUE(run(node.relay_enable("https://a.example")));
  // The statuses below must name the relay that was enabled, as the state is read for that one.
  const auto a = *qor_quic::RelayUrl::parse("https://a.example");
  auto& ep = node.ctx()->endpoint;
  struct Case {
    RelayStatus status;
    relay::RelayState expected;
  };
  using K = relay::RelayState::Kind;
  // The endpoint's state alone does not decide the result. Disconnected without an error text
  // still reads as connecting; with a text it reads as disconnected, and the text and any refusal
  // code are passed on.
  const Case cases[] = {
      {{a, RelayStatus::State::connected, {}, {}}, {K::connected, {}, {}}},
      {{a, RelayStatus::State::disconnected, {}, {}}, {K::connecting, {}, {}}},
      {{a, RelayStatus::State::disconnected, "connection reset", {}},
       {K::disconnected, "connection reset", {}}},
      {{a, RelayStatus::State::disconnected, "the relay refused this device", "not_allowed"},
       {K::disconnected, "the relay refused this device", "not_allowed"}},
      {{a, RelayStatus::State::connecting, {}, {}}, {K::connecting, {}, {}}},
  };
  // The cases run in order on one endpoint. The last follows a refusal and expects empty fields,
  // so an old error must not linger once the relay is connecting again.
  for (const Case& c : cases) {
    ASSERT_TRUE(ep.set_relay_status(c.status));
    EXPECT_EQ(node.relay_state(), c.expected);
  }
}

TEST_F(RelayFixture, EngineStepsAndAClosedEndpoint) {
  const auto a = *qor_quic::RelayUrl::parse("https://a.example");
  // Here the steps are taken singly: insert_relay puts the relay on the endpoint and returns
  // whether that worked, and set_relay_url records the URL on the link.
  EXPECT_TRUE(node.insert_relay(a));
  node.set_relay_url(a);
  EXPECT_EQ(node.relay_url(), "https://a.example/");
  EXPECT_EQ(endpoint_relays(), std::vector<std::string>{"https://a.example/"});

  // The fixture's destructor stops the node again, so this relies on stopping twice being allowed.
  stop(node);
  const auto b = *qor_quic::RelayUrl::parse("https://b.example");
  EXPECT_FALSE(node.insert_relay(b));
  // A closed endpoint is left alone; the link still changes and says so.
  log.clear();
  ASSERT_TRUE(run(node.relay_enable("https://b.example")));
  EXPECT_EQ(node.relay_url(), "https://b.example/");
  // The endpoint still lists the first relay while the link already names the second: after
  // closing, only the link's side moves.
  EXPECT_EQ(endpoint_relays(), std::vector<std::string>{"https://a.example/"});
  EXPECT_EQ(relay_lines(), (std::vector<std::string>{"relay taken off the endpoint (local-only)",
                                                     "relay set up on the endpoint"}));
}

}  // namespace
}  // namespace qor_net::node
