// Checks against python: the IPv6 text form against socket.inet_ntop, and the
// stored book against cbor2's canonical encoding.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qor/net/addrbook/address_book.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_net::addrbook {
namespace {

// The path sits inside single quotes in the shell commands below, so it must not contain one
// itself.
const std::string kScript =
    std::string(qor_testing::source_dir() + "/core/net/addrbook/data") + "/independent.py";

// Writes one line per address for the script and compares its whole output with addr_text(), so
// line order and line ends must match too.
TEST(Independent, Ipv6TextMatchesInetNtop) {
  // Covers the hard cases for "::": no zeros, a lone zero group, two runs of equal length, runs at
  // either end, and IPv4-mapped addresses.
  const char* hexes[] = {
      "00000000000000000000000000000000", "00000000000000000000000000000001",
      "20010db8000000000000000000000001", "20010db8000000010000000000000001",
      "20010db8000000000001000000000001", "20010db8000100000000000100000000",
      "20010db8000000010001000100010001", "20010db800aa00bb00cc00dd00ee00ff",
      "00000000000000000000ffffc000020a", "00000000000000000000ffff7f000001",
      "fe800000000000000000000000000001", "ff0200000000000000000000000000fb",
      "fd00abcd000000000000000000000000", "00010000000000000000000000000000",
      "ffffffffffffffffffffffffffffffff", "20010000000000000000000000000000",
  };
  // Paired with the addresses by index, so both arrays must keep the same length. 0 means no
  // "%scope" part, and 4294967295 is the largest scope.
  const std::uint32_t scopes[] = {0, 0, 0, 3, 0, 4294967295, 0, 1, 0, 7, 2, 0, 0, 0, 9, 0};
  qor_testkit::TempDir dir("qor-addrbook-text");
  std::ostringstream in, ours;
  std::size_t i = 0;
  for (const char* h : hexes) {
    std::string hex(h);
    hex.resize(32);
    auto bytes = qor_record::ids::hex_decode(hex);
    ASSERT_TRUE(bytes);
    std::array<std::uint8_t, 16> ip{};
    std::copy(bytes->begin(), bytes->end(), ip.begin());
    // A different port for each address; the highest, 15 * 4099 = 61485, still fits 16 bits.
    const std::uint16_t port = static_cast<std::uint16_t>(i * 4099);
    in << hex << ' ' << scopes[i] << ' ' << port << '\n';
    // The nonzero flow info must leave no trace in the text.
    ours << addr_text(SocketAddr::v6(ip, port, 0x12345, scopes[i])) << '\n';
    ++i;
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(dir.path() / "in") << in.str();
  auto r = qor_testkit::run_command("/usr/bin/python3 '" + kScript + "' text '" +
                                    (dir.path() / "in").string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ours.str());
}

TEST(Independent, StoredBookIsCanonicalCbor) {
  AddressBook book;
  qor_record::ids::DeviceId a, b;
  // The device learned first has the higher id, so learning order and the expected stored order
  // differ.
  a.bytes.fill(0xee);
  b.bytes.fill(0x01);
  book.learn(a, *parse_addr("192.0.2.1:47801"), 2, 1'780'272'000'000);
  // Source 0 is stored as 1, and with no success there is no key 4; the last check looks for just
  // that.
  book.learn(a, *parse_addr("[2001:db8::1%5]:9"), 0, 1);
  // The largest 64-bit time, to show that both time fields are stored at full width.
  book.observe_incoming(b, *parse_addr("198.51.100.7:4000"), ~0ull);
  book.failure(a, std::vector{*parse_addr("192.0.2.1:47801")});
  qor_testkit::TempDir dir("qor-addrbook-cbor");
  const auto bytes = book.to_cbor();
  std::ofstream(dir.path() / "book", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto r = qor_testkit::run_command("/usr/bin/python3 '" + kScript + "' cbor '" +
                                    (dir.path() / "book").string() + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Device 0x01.. comes first; its entry has key 4 and 5 = 0.
  EXPECT_NE(
      r.out.find("'198.51.100.7:0', 2: 3, 3: 18446744073709551615, 4: 18446744073709551615, 5: 0"),
      std::string::npos)
      << r.out;
  EXPECT_LT(r.out.find("\\x01\\x01"), r.out.find("\\xee\\xee"));
  EXPECT_NE(r.out.find("'[2001:db8::1%5]:9', 2: 1, 3: 1, 5: 0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qor_net::addrbook
