// Writing and reading "qor://pair?" links.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/crypto/links/link.hpp"

namespace qor_crypto::qr {
namespace {

// Parses an address the test expects to be valid. On refusal the test is marked failed, and a
// default address comes back so that the caller never reads an empty result.
SocketAddress addr(std::string_view text) {
  auto a = parse_address(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddress{});
}

SocketAddress raw_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
  return SocketAddress::v4({a, b, c, d}, port);
}

// Fixed bytes 1, 8, 15 and so on up to 106. Each call gives the same id, so separately built links
// and expectations can be compared.
ids::FamilyId family() {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return ids::FamilyId{bytes};
}

// A fixed pattern again, with other factors than family(). The cast keeps the low eight bits once
// i * 11 + 3 passes 255.
ids::PublicKey device() {
  sign::PublicKeyBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return ids::PublicKey(bytes);
}

pairing::PairingSecret secret() {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return pairing::PairingSecret::from_bytes(bytes);
}

// The default expiry is the number that query() writes, so links built here and links spelled out
// by hand agree on it.
PairingLink link_with(std::vector<SocketAddress> addresses, std::uint64_t expiry = 1767225600000) {
  return PairingLink{std::move(addresses), family(), device(), secret(), expiry};
}

// Returns an empty string when the link cannot be written, after marking the test failed, so later
// checks in the caller still run.
std::string written(const PairingLink& link) {
  auto text = link.to_link();
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return text ? std::string(text->view()) : std::string();
}

// Joins with the comma a link uses between addresses, which lets one string comparison check both
// the selection and its order. An empty list gives an empty string.
std::string text_of(const std::vector<SocketAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ",") + a.text();
  return out;
}

// The query of a well-formed pairing link with the given address list.
std::string query(std::string_view a) {
  auto s = secret().to_text();
  // The cases in RefusalsAndAcceptances cut and replace literal pieces of this text, separators
  // included. Changing the order of the parameters or where an ampersand stands breaks those
  // edits.
  return "v=1&f=" + family().text() + "&c=" + device().text() + "&a=" + std::string(a) +
         "&s=" + std::string(s.view()) + "&x=1767225600000";
}

std::string good_link() { return "qor://pair?" + query("192.168.1.20:47801"); }

// Changes the first match only. A missing match fails the test, since otherwise a case would
// quietly run on the unchanged link.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(LinkWriting, OrdersAddressesByKind) {
  // Given as public IPv4, private IPv4, IPv6; the link must carry private IPv4 first, then public
  // IPv4, then IPv6.
  const auto link = link_with(
      {addr("203.0.113.5:47801"), addr("192.168.1.20:47801"), addr("[2001:db8::1]:47801")});
  const std::string text = written(link);
  EXPECT_NE(text.find("&a=192.168.1.20:47801,203.0.113.5:47801,[2001:db8::1]:47801&s="),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("qor://pair?v=1&f=" + family().text() + "&c=" + device().text()));
  EXPECT_TRUE(text.ends_with("&x=1767225600000"));

  // Shared carrier space goes after IPv6; mapped IPv4 ranks as its IPv4.
  auto ordered = link_addresses({addr("100.64.0.1:1"), addr("[2001:db8::2]:1"),
                                 addr("[::ffff:10.0.0.1]:1"), addr("8.8.8.8:1")});
  EXPECT_EQ(text_of(ordered), "[::ffff:10.0.0.1]:1,8.8.8.8:1,[2001:db8::2]:1,100.64.0.1:1");
}

TEST(LinkWriting, DropsUnusableAndRepeatedAddresses) {
  std::array<std::uint8_t, 16> v6_loop{};
  v6_loop[15] = 1;
  std::array<std::uint8_t, 16> v6_link_local{};
  v6_link_local[0] = 0xfe;
  v6_link_local[1] = 0x80;
  v6_link_local[15] = 5;
  // One of each refused sort: IPv4 loopback, IPv4 link-local, port 0, IPv6 loopback, IPv6
  // link-local, unspecified, broadcast and multicast. They are built from bytes because parsing is
  // not what is tested here.
  const std::vector<SocketAddress> unusable = {
      raw_v4(127, 0, 0, 1, 47801),   raw_v4(169, 254, 3, 4, 47801),       raw_v4(192, 168, 1, 2, 0),
      SocketAddress::v6(v6_loop, 1), SocketAddress::v6(v6_link_local, 1), raw_v4(0, 0, 0, 0, 1),
      raw_v4(255, 255, 255, 255, 1), raw_v4(224, 0, 0, 251, 5353)};
  // When nothing usable remains, writing is an error; a link with an empty list is never produced.
  // The reconnect link below follows the same rule.
  auto none = link_with(unusable).to_link();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "no_address");
  EXPECT_EQ(none.error().message(), "the pairing link is not valid (no_address)");
  auto reconnect = ReconnectLink{unusable, family(), device()}.to_link();
  ASSERT_FALSE(reconnect);
  EXPECT_EQ(reconnect.error().code(), "no_address");

  // Ten entries go in: the eight unusable ones and the same private address twice. One address
  // comes out.
  auto mixed = unusable;
  mixed.push_back(raw_v4(10, 1, 2, 3, 9));
  mixed.push_back(raw_v4(10, 1, 2, 3, 9));
  EXPECT_EQ(text_of(link_addresses(mixed)), "10.1.2.3:9");
}

TEST(LinkWriting, KeepsSixAndShortensOverLongLinks) {
  std::vector<SocketAddress> eight;
  for (std::uint8_t i = 1; i <= 8; ++i) eight.push_back(raw_v4(10, 0, 0, i, 47801));
  const std::string text = written(link_with(eight));
  EXPECT_NE(text.find("&a=10.0.0.1:47801,10.0.0.2:47801,10.0.0.3:47801,10.0.0.4:47801,"
                      "10.0.0.5:47801,10.0.0.6:47801&s="),
            std::string::npos);
  EXPECT_LE(text.size(), 300u);

  // Long IPv6 texts: the list is cut until the link fits.
  std::vector<SocketAddress> long_ones;
  // Each text is 46 characters long, so six of them with five commas take 281. Together with the
  // other parameters that cannot fit into 300, although six is an allowed count. The numbers 6661
  // to 6666 are read as hexadecimal digits.
  for (int i = 1; i <= 6; ++i) {
    long_ones.push_back(
        addr("[2001:db8:1111:2222:3333:4444:5555:" + std::to_string(6660 + i) + "]:65535"));
  }
  const std::string cut = written(link_with(long_ones));
  EXPECT_LE(cut.size(), 300u);
  auto back = PairingLink::parse(cut);
  ASSERT_TRUE(back);
  EXPECT_LT(back->addresses.size(), 6u);
  EXPECT_GE(back->addresses.size(), 1u);
  // Shortening takes addresses from the end, so the best-ranked one survives.
  EXPECT_EQ(back->addresses.front(), long_ones.front());
  // One more address would not have fitted.
  auto longer = link_with({long_ones.begin(), long_ones.begin() + back->addresses.size() + 1});
  EXPECT_EQ(written(longer), cut);
}

TEST(LinkWriting, ParseOfBuildGivesTheLinkBack) {
  // Covers a mapped address, ports 1 and 65535 and the largest 64-bit expiry, the values most
  // likely to be lost or changed on the way through text.
  const auto link = link_with({addr("203.0.113.5:47801"), addr("192.168.1.20:1"),
                               addr("[2001:db8::1]:65535"), addr("[::ffff:192.168.0.9]:80")},
                              UINT64_MAX);
  auto back = PairingLink::parse(written(link));
  ASSERT_TRUE(back) << back.error().message();
  PairingLink expected = link_with(link_addresses(link.addresses), UINT64_MAX);
  EXPECT_TRUE(*back == expected);

  const ReconnectLink reconnect{{addr("192.168.1.20:47801")}, family(), device()};
  auto text = reconnect.to_link();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "qor://pair?v=1&f=" + family().text() + "&c=" + device().text() +
                       "&a=192.168.1.20:47801");
  // A reconnect link has neither s nor x. Reading it with its own kind must not ask for them,
  // while PairingLink::parse reports either one as missing.
  auto fields = Fields::read(*text, LinkKind::reconnect);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->addresses, reconnect.addresses);
  EXPECT_EQ(fields->family, reconnect.family);
  EXPECT_EQ(fields->device, reconnect.device);
}

TEST(LinkReading, RefusalsAndAcceptances) {
  const std::string good = good_link();
  const std::string q = query("192.168.1.20:47801");
  const std::string sec(secret().to_text().view());
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // error code and key, or "ok"
  };
  // Each entry changes the good link in one respect. Keys are decoded before they are compared, so
  // %76 counts as a second v. The padding sums allow for the three characters of "&y=": "just
  // fits" ends at 300 and "too long" at 301. "far too long" holds broken escapes as well, yet the
  // length is what must be reported.
  std::vector<Case> cases = {
      {"good", good, "ok"},
      {"upper-case prefix", "QOR://PAIR?" + q, "ok"},
      {"other scheme", "qor://join?" + q, "not_a_pairing_link"},
      {"short text", "qor:", "not_a_pairing_link"},
      {"upper-case V only", replace(good, "v=1", "V=1"), "missing_parameter v"},
      {"version 2", replace(good, "v=1", "v=2"), "unknown_version"},
      {"version 01", replace(good, "v=1", "v=01"), "unknown_version"},
      {"v twice", good + "&v=1", "duplicate_parameter"},
      {"escaped key twice", good + "&%76=1", "duplicate_parameter"},
      {"unknown keys ignored", good + "&y=7&vv=2&&=3", "ok"},
      {"no f", replace(good, "f=" + family().text() + "&", ""), "missing_parameter f"},
      {"no c", replace(good, "c=" + device().text() + "&", ""), "missing_parameter c"},
      {"no a", replace(good, "a=192.168.1.20:47801&", ""), "missing_parameter a"},
      {"no s", replace(good, "&s=" + sec, ""), "missing_parameter s"},
      {"no x", replace(good, "&x=1767225600000", ""), "missing_parameter x"},
      {"bad family", replace(good, "f=f", "f=g"), "bad_family_id"},
      {"bad device", replace(good, "c=d", "c=f"), "bad_device_id"},
      {"empty a", replace(good, "a=192.168.1.20:47801", "a="), "bad_address"},
      {"seven addresses",
       replace(good, "a=192.168.1.20:47801",
               "a=10.0.0.1:1,10.0.0.2:1,10.0.0.3:1,10.0.0.4:1,10.0.0.5:1,10.0.0.6:1,10.0.0.7:1"),
       "address_count"},
      {"six addresses",
       replace(good, "a=192.168.1.20:47801",
               "a=10.0.0.1:1,10.0.0.2:1,10.0.0.3:1,10.0.0.4:1,10.0.0.5:1,10.0.0.6:1"),
       "ok"},
      {"port leading zero", replace(good, ":47801", ":047801"), "bad_address"},
      {"port too big", replace(good, ":47801", ":65536"), "bad_address"},
      {"port zero", replace(good, ":47801", ":0"), "bad_address"},
      {"loopback", replace(good, "192.168.1.20", "127.0.0.1"), "bad_address"},
      {"bare IPv6", replace(good, "192.168.1.20:47801", "2001:db8::1:47801"), "bad_address"},
      {"bracketed IPv6", replace(good, "192.168.1.20:47801", "[2001:db8::1]:47801"), "ok"},
      {"IPv6 link-local", replace(good, "192.168.1.20:47801", "[fe80::1]:47801"), "bad_address"},
      {"bad secret", replace(good, "&s=" + sec, "&s=" + sec.substr(1)), "bad_secret"},
      {"upper-case secret", replace(good, "&s=" + sec, "&s=A" + sec.substr(1)), "bad_secret"},
      {"expiry -1", replace(good, "x=1767225600000", "x=-1"), "bad_expiry"},
      {"expiry +1", replace(good, "x=1767225600000", "x=+1"), "bad_expiry"},
      {"expiry empty", replace(good, "x=1767225600000", "x="), "bad_expiry"},
      {"expiry too big", replace(good, "x=1767225600000", "x=18446744073709551616"), "bad_expiry"},
      {"expiry max", replace(good, "x=1767225600000", "x=18446744073709551615"), "ok"},
      {"broken escape", good + "&y=%zz", "bad_encoding"},
      {"short escape", good + "&y=%4", "bad_encoding"},
      {"not UTF-8", good + "&y=%ff", "bad_encoding"},
      {"escape decodes", replace(good, "v=1", "v=%31"), "ok"},
      {"escaped A", good + "&y=%41", "ok"},
      {"too long", good + "&y=" + std::string(300 - good.size() - 2, 'z'), "too_long"},
      {"just fits", good + "&y=" + std::string(300 - good.size() - 3, 'z'), "ok"},
      {"escapes count once", good + "&y=%41%42" + std::string(300 - good.size() - 5, 'z'), "ok"},
      {"far too long", good + "&y=" + std::string(900, '%'), "too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = PairingLink::parse(c.text);
    // Accepted cases end here, because the lines below read an error that a parsed link does not
    // have.
    if (c.expected == "ok") {
      EXPECT_TRUE(link) << link.error().message();
      continue;
    }
    ASSERT_FALSE(link);
    std::string got(link.error().code());
    // Only this reason carries a key. It is appended after a space, giving for example
    // "missing_parameter f", so a case also checks which parameter was named.
    if (link.error().reason() == QrError::Reason::missing_parameter) {
      got += std::string(" ") + link.error().missing_key();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LinkReading, LengthCountsCharactersAndEscapes) {
  const std::string good = good_link();
  // 301 characters without escapes, and 304 with two escapes (300).
  const std::string t301 = good + "&y=" + std::string(301 - good.size() - 3, 'z');
  ASSERT_EQ(t301.size(), 301u);
  EXPECT_EQ(PairingLink::parse(t301).error().code(), "too_long");
  // An escape takes three characters but counts as one, so two of them save four: 304 written
  // characters count as 300 and are accepted.
  const std::string t304 = good + "&y=%41%42" + std::string(304 - good.size() - 9, 'z');
  ASSERT_EQ(t304.size(), 304u);
  EXPECT_TRUE(PairingLink::parse(t304));
}

TEST(LinkReading, ParsedFieldsHoldTheValues) {
  auto link = PairingLink::parse(good_link());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->family, family());
  EXPECT_EQ(link->device, device());
  EXPECT_TRUE(link->secret == secret());
  EXPECT_EQ(link->expiry, 1767225600000u);
  ASSERT_EQ(link->addresses.size(), 1u);
  // Compared with an address made from bytes, so a mistake in parse_address cannot hide on both
  // sides of the comparison.
  EXPECT_EQ(link->addresses[0], raw_v4(192, 168, 1, 20, 47801));
}

TEST(QrErrorText, Messages) {
  // A missing parameter has a sentence of its own that names the key. The other reason tested here
  // uses the general sentence with its code in brackets.
  EXPECT_EQ(QrError::missing('s').message(), "the link has no parameter s");
  EXPECT_EQ(QrError(QrError::Reason::too_long).message(),
            "the pairing link is not valid (too_long)");
}

TEST(Addresses, ParsingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.20:47801", true},
      {"[2001:db8::1]:47801", true},
      {"8.8.8.8:1", true},
      {"8.8.8.8:65535", true},
      {"8.8.8.8:65536", false},
      {"8.8.8.8:00", false},
      {"8.8.8.8:", false},
      {"8.8.8.8", false},
      {"8.8.8.8:123456", false},
      {"[2001:db8::1]47801", false},
      {"[2001:db8::1:47801", false},
      {"[8.8.8.8]:1", false},
      {"[::]:1", false},
      {"[::1]:1", false},
      {"[ff02::1]:1", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"[::ffff:8.8.8.8]:1", true},
      {"08.8.8.8:1", false},
      {"8.8.8.8:+1", false},
      {"host.example:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_address(c.text).has_value(), c.ok) << c.text;
  }
  // Text output is normalised: leading zeros and the written-out zero group disappear, so two
  // spellings of one address give the same text.
  EXPECT_EQ(addr("[2001:0db8:0000::1]:5").text(), "[2001:db8::1]:5");
}

}  // namespace
}  // namespace qor_crypto::qr
