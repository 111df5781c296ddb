// The library door without a socket: queries in, answers and goodbyes out.
#include "shim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes a name in DNS wire form: "_qorhome._udp.local" becomes 8 "_qorhome" 4 "_udp" 5 "local" 0.
// A final dot changes nothing, as the loop ends there.
void put_name(Bytes& b, const std::string& dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    const std::size_t dot = dotted.find('.', start);
    const std::string label = dotted.substr(start, dot - start);
    b.push_back(static_cast<unsigned char>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  b.push_back(0);
}

Bytes query(const std::string& name, std::uint16_t type) {
  // A 12-byte DNS header with only the question count set, to 1. The name, the type and class 1
  // (IN) follow.
  Bytes b = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  put_name(b, name);
  b.insert(b.end(),
           {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 1});
  return b;
}

// Labels stand in the packet as plain text, so one label can be found this way. A dotted name
// cannot, since length bytes take the place of the dots.
bool contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct Shim {
  std::unique_ptr<qor_mdns_shim, void (*)(qor_mdns_shim*)> p{qor_mdns_shim_new(),
                                                             qor_mdns_shim_free};

  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    Bytes buf(65536);
    std::uint32_t ip;
    std::uint16_t port;
    // The bound keeps a test from hanging should the library go on producing packets.
    for (int i = 0; i < 200; ++i) {
      const long n = qor_mdns_shim_out(p.get(), buf.data(), buf.size(), &ip, &port);
      if (n == 0) break;
      if (n > 0) out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  void publish() {
    // Each length byte counts the text after it, and the explicit sizes include that byte: 1 + 9 =
    // 10 and 1 + 4 = 5.
    const std::string txt = std::string("\x09txtvers=1", 10) + std::string("\x04pv=1", 5);
    const std::uint32_t ip = inet_addr("10.9.0.1");
    ASSERT_EQ(qor_mdns_shim_publish(p.get(), "_qorhome._udp.local.",
                                    "qor-abcdefgh._qorhome._udp.local.", "qor-abcdefgh.local.",
                                    47801, reinterpret_cast<const unsigned char*>(txt.data()),
                                    txt.size(), &ip, 1),
              0);
  }
};

TEST(MdnsShim, ProbesForTheNameTakesOnlyItsOwnRecordAwayAndSaysGoodbyeOnShutdown) {
  Shim s;
  ASSERT_TRUE(s.p);
  s.publish();
  bool probed = false;
  for (const Bytes& packet : s.drain()) probed |= contains(packet, "qor-abcdefgh");
  EXPECT_TRUE(probed);

  // A query while the name is still being probed is taken in and not
  // answered yet.
  const Bytes q = query("_qorhome._udp.local", 12);
  EXPECT_EQ(qor_mdns_shim_in(s.p.get(), q.data(), q.size(), inet_addr("10.9.0.2"), 5353), 0);

  // A name that does not match is refused and leaves the record in place, which the next line
  // shows by taking it away. The second try then finds none.
  EXPECT_EQ(qor_mdns_shim_withdraw(s.p.get(), "qor-other._qorhome._udp.local."), -1);
  EXPECT_EQ(qor_mdns_shim_withdraw(s.p.get(), "qor-abcdefgh._qorhome._udp.local."), 0);
  EXPECT_EQ(qor_mdns_shim_withdraw(s.p.get(), "qor-abcdefgh._qorhome._udp.local."), -1);
  s.publish();  // a new record once the old one is gone
  qor_mdns_shim_shutdown(s.p.get());
  // The shutdown withdrew the record itself, so its goodbye is waiting here.
  EXPECT_FALSE(s.drain().empty());
}

TEST(MdnsShim, DropsEmptyOversizedAndMalformedDatagrams) {
  Shim s;
  s.publish();
  const Bytes big(70000, 0xff);
  EXPECT_EQ(qor_mdns_shim_in(s.p.get(), big.data(), 0, 0, 5353), -1);
  EXPECT_EQ(qor_mdns_shim_in(s.p.get(), big.data(), big.size(), 0, 5353), -1);
  // A header claiming many questions over a few bytes, and a name pointer
  // loop: parsed as far as they go, never past the buffer.
  const Bytes liar = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc0, 0x0c};
  // The result is left open; the test asks only that parsing and the drain after it come to an
  // end.
  qor_mdns_shim_in(s.p.get(), liar.data(), liar.size(), 0, 5353);
  s.drain();
}

}  // namespace
