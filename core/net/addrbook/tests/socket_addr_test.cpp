/*
 * Checks the text form of socket addresses and the choice of which ones can be dialled, using
 * literal addresses and no network. Accepted texts are parsed and written back, and junk must
 * parse to nothing. The dialling table parses its text before it asks for a verdict, so a parser
 * failure shows up there as a failed parse and not as a wrong verdict.
 */
#include <gtest/gtest.h>

#include "qor/net/addrbook/socket_addr.hpp"

namespace qor_net::addrbook {
namespace {

TEST(ParseAddr, ReadsWhatAddrTextWrites) {
  // These texts are already in the exact form addr_text writes, so the round trip can be compared
  // as strings. They include both port limits, 0 and 65535, and the largest 32-bit scope,
  // 4294967295.
  const char* texts[] = {"192.0.2.10:47801",
                         "0.0.0.0:0",
                         "255.255.255.255:65535",
                         "[2001:db8::1]:1",
                         "[fe80::1%3]:47801",
                         "[::ffff:192.0.2.10]:5",
                         "[::]:0",
                         "[fe80::1%4294967295]:9"};
  for (const char* t : texts) {
    auto a = parse_addr(t);
    ASSERT_TRUE(a) << t;
    EXPECT_EQ(addr_text(*a), t);
  }
}

TEST(ParseAddr, RefusesJunk) {
  // Several entries sit one step past a limit: port 65536, and scope 4294967296, which is 2^32.
  const char* junk[] = {"",
                        "junk",
                        "1.2.3.4",
                        "1.2.3.4:",
                        "1.2.3.4:65536",
                        "1.2.3.4:-1",
                        "1.2.3.4:+1",
                        "1.2.3:4",
                        "01.2.3.4:1",
                        "1.2.3.4:1 ",
                        "::1:80",
                        "[::1]",
                        "[::1]:",
                        "[::1]80",
                        "[::1%]:80",
                        "[::1%x]:80",
                        "[1.2.3.4]:80",
                        "[::1]:99999999",
                        "[::1%4294967296]:1",
                        "[g::1]:80",
                        "host.example:80"};
  for (const char* t : junk) EXPECT_FALSE(parse_addr(t)) << t;
}

TEST(IsDialable, FollowsTheTable) {
  struct Case {
    const char* text;
    bool dialable;
  };
  // Neighbouring rows mark the edges: febf::1 is still inside fe80::/10 and is refused, while
  // fec0::1 lies just past it and passes. Port 0 is refused even with a good address.
  const Case cases[] = {
      {"192.0.2.10:1", true},
      {"10.0.0.1:1", true},
      {"192.168.1.2:65535", true},
      {"192.0.2.10:0", false},
      {"0.0.0.0:1", false},
      {"0.0.0.1:1", true},
      {"127.0.0.1:1", false},
      {"127.255.0.9:1", false},
      {"169.254.3.4:1", false},
      {"224.0.0.251:1", false},
      {"239.9.9.9:1", false},
      {"240.0.0.1:1", true},
      {"255.255.255.255:1", false},
      {"255.255.255.254:1", true},
      {"[::]:1", false},
      {"[::1]:1", false},
      {"[::2]:1", true},
      {"[ff02::fb]:1", false},
      {"[fe80::1%2]:1", false},
      {"[febf::1]:1", false},
      {"[fec0::1]:1", true},
      {"[fd00::1]:1", true},
      {"[2001:db8::1]:1", true},
      {"[::ffff:127.0.0.1]:1", false},
      {"[::ffff:192.0.2.1]:1", true},
      {"[::ffff:192.0.2.1]:0", false},
  };
  for (const Case& c : cases) {
    auto a = parse_addr(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(is_dialable(*a), c.dialable) << c.text;
  }
}

TEST(SocketAddr, EqualityCoversFlowAndScope) {
  auto a = *parse_addr("[2001:db8::1]:80");
  auto b = a;
  b.flow_info = 7;
  EXPECT_NE(a, b);
  // The flow is not part of the text, so equal texts do not prove equal addresses.
  EXPECT_EQ(addr_text(a), addr_text(b));
  b = a;
  b.scope_id = 2;
  EXPECT_NE(a, b);
  // A mapped address differs from its plain IPv4 form until canonical() unwraps it.
  EXPECT_NE(*parse_addr("[::ffff:1.2.3.4]:80"), *parse_addr("1.2.3.4:80"));
  EXPECT_EQ(parse_addr("[::ffff:1.2.3.4]:80")->canonical(), *parse_addr("1.2.3.4:80"));
}

}  // namespace
}  // namespace qor_net::addrbook
