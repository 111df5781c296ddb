// Relay addresses and the endpoint's relay map and status list, on a real
// endpoint bound to 127.0.0.1.

#include <gtest/gtest.h>

#include <string>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/endpoint.hpp"
#include "qor/quic/relay.hpp"

namespace qor_quic {
namespace {

// Every row runs through the same loop, so accepted and refused addresses share one table.
// Accepted ones come out in a single spelling: scheme and host in lower case, port 443 dropped but
// 8443 kept, an empty path turned into "/", and [0:0::1] shortened to [::1].
TEST(RelayUrl, TextsAndTheirOneForm) {
  struct Case {
    std::string text;
    std::string expected;  // the text form, or "error: " and the reason
  };
  // The last row passes its length because the text ends in a NUL: 18 visible characters plus that
  // one make 19. Built from the bare literal, the string would stop before the NUL and the row
  // would test a valid address.
  const Case cases[] = {
      {"https://relay.example.org", "https://relay.example.org/"},
      {"HTTPS://Relay.Example.ORG/", "https://relay.example.org/"},
      {"https://relay.example.org:443/x/y", "https://relay.example.org/x/y"},
      {"https://relay.example.org:8443", "https://relay.example.org:8443/"},
      {"https://198.51.100.7:9000/", "https://198.51.100.7:9000/"},
      {"https://[::1]:9000/", "https://[::1]:9000/"},
      {"https://[0:0::1]", "https://[::1]/"},
      {"https://r.example/a%2Fb", "https://r.example/a%2Fb"},
      {"http://relay.example.org", "error: the scheme is not https"},
      {"relay.example.org", "error: no scheme"},
      {"https://", "error: no host"},
      {"https://:443/", "error: no host"},
      {"https://relay.example.org:", "error: an empty port"},
      {"https://relay.example.org:0", "error: the port is not a number up to 65535"},
      {"https://relay.example.org:65536", "error: the port is not a number up to 65535"},
      {"https://relay.example.org:+80", "error: the port is not a number up to 65535"},
      {"https://user@relay.example.org", "error: a relay address names no user"},
      {"https://relay.example.org/?x=1", "error: a relay address has no query or fragment"},
      {"https://relay.example.org#top", "error: a relay address has no query or fragment"},
      {"https://relay .example.org", "error: not a host name"},
      {"https://-relay.example.org", "error: not a host name"},
      {"https://999.1.1.1", "error: not an IPv4 address"},
      {"https://[::1", "error: an unclosed '['"},
      {"https://[fe80::1%eth0]", "error: not an IPv6 address"},
      {"https://[::1]x", "error: junk after the IPv6 address"},
      {"https://r.example/a b", "error: the path holds a character it may not"},
      {"https://r.example/%zz", "error: the path holds a character it may not"},
      {std::string("https://r.example/\0", 19), "error: the path holds a character it may not"},
  };
  for (const Case& c : cases) {
    const auto url = RelayUrl::parse(c.text);
    // Value and error fold into one string, so a row that parses when it should fail shows up as a
    // plain text mismatch.
    const std::string got = url ? url->text() : "error: " + url.error();
    EXPECT_EQ(got, c.expected) << c.text;
    if (url) {
      // The text form must parse back to an equal value, so normalising a second time changes
      // nothing.
      EXPECT_EQ(RelayUrl::parse(url->text()), url) << c.text;
    }
  }
}

TEST(EndpointRelays, MapStatusAndConnect) {
  // Declared before the endpoint, so it is destroyed after it; the endpoint is bound to this
  // runtime's executor.
  qor_async::Runtime rt({.workers = 1});
  EndpointConfig config;
  config.secret_key.fill(3);
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  config.ipv4 = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
  config.clock = qor_clock::SystemClock::shared();
  // The status is the test's to set: no link tries the made-up relays.
  config.relay_links = false;
  auto ep = Endpoint::bind(rt.executor(), config);
  ASSERT_TRUE(ep) << ep.error().message();

  const auto a = *RelayUrl::parse("https://a.example");
  const auto b = *RelayUrl::parse("https://b.example");
  // Taken before the inserts, so they count as a change for this watcher.
  auto watch = ep->watch_relays();
  EXPECT_TRUE(ep->relay_status().empty());
  ep->insert_relay(a);
  // The repeated insert must not add a second entry: three calls leave a list of two.
  ep->insert_relay(a);
  ep->insert_relay(b);
  EXPECT_TRUE(watch.has_changed());
  const auto status = watch.borrow_and_update();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], (RelayStatus{a, RelayStatus::State::connecting, {}, {}}));

  const RelayStatus refused{b, RelayStatus::State::disconnected, "refused", "not_allowed"};
  // Accepted because b is in the map; the new status replaces b's entry at index 1.
  EXPECT_TRUE(ep->set_relay_status(refused));
  EXPECT_EQ(ep->relay_status()[1], refused);
  ep->remove_relay(a);
  EXPECT_EQ(ep->relays(), std::vector<RelayUrl>{b});
  // A status for a removed relay is refused and does not bring it back, while b keeps the status
  // set earlier.
  EXPECT_FALSE(ep->set_relay_status({a, RelayStatus::State::connected, {}, {}}));
  EXPECT_EQ(ep->relay_status(), RelayStatusList{refused});

  // Only a relay to go by, and no link to it.
  auto r =
      qor_async::spawn(rt.executor(), ep->connect(ep->id(), {}, "qor/record/1", b)).wait_blocking();
  // The outer result belongs to the task and the inner one to connect, so the task must succeed
  // before the failed connect can be read.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::connect_failed);
  EXPECT_NE(r->error().message().find("has no link to the relay https://b.example/"),
            std::string::npos)
      << r->error().message();
  ep->close();
}

}  // namespace
}  // namespace qor_quic
