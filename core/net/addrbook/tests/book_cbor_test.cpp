/*
 * Tests the stored form of the book in both directions. Real books are written and read back,
 * while hand-built CBOR covers what to_cbor() would not write: wrong types, missing keys, repeated
 * devices and oversized lists. The helpers produce valid pieces, and the tests then spoil one part
 * at a time. Damage to the outer structure must reject the whole input, whereas a bad device or
 * entry costs only itself.
 */
#include <gtest/gtest.h>

#include <limits>

#include "qor/cbor/value.hpp"
#include "qor/net/addrbook/address_book.hpp"

namespace qor_net::addrbook {
namespace book_cbor_test {
namespace {

using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;

constexpr std::uint64_t kNow = 1'780'272'000'000;

DeviceId device(std::uint8_t n) {
  DeviceId d;
  d.bytes.fill(n);
  return d;
}

// The smallest valid entry: key 4 is absent, and the stored source 3 reads back as 2. Tests
// override a key by setting it again.
Map good_entry(const std::string& text) {
  return Map{}.with(1, text).with(2, 3).with(3, kNow).with(5, 0);
}

std::vector<std::uint8_t> file(Array devices, std::uint64_t version = 1) {
  return Value(Map{}.with(1, version).with(2, std::move(devices))).encode();
}

Value device_map(std::uint8_t n, Array entries) {
  return Map{}.with(1, device(n).bytes).with(2, std::move(entries));
}

TEST(BookCbor, RoundTripGivesAnEqualBook) {
  AddressBook book;
  book.learn(device(2), *parse_addr("192.0.2.1:47801"), 0, kNow);
  // A scoped IPv6 address that gets a success below, so the round trip covers the scope and the
  // optional key 4.
  book.learn(device(2), *parse_addr("[2001:db8::1%5]:9"), 1, kNow + 1);
  book.observe_incoming(device(1), *parse_addr("198.51.100.7:4000"), kNow + 2);
  // A nonzero failure count, so that a reader dropping key 5 would be noticed.
  book.failure(device(2), std::vector{*parse_addr("192.0.2.1:47801")});
  book.success(device(2), *parse_addr("[2001:db8::1%5]:9"), kNow + 3);
  auto bytes = book.to_cbor();
  auto back = AddressBook::from_cbor(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, book);
  // Writing the book read back gives the same bytes, so list order survives too.
  EXPECT_EQ(back->to_cbor(), bytes);
  EXPECT_EQ(AddressBook::from_cbor(AddressBook{}.to_cbor()), AddressBook{});
}

TEST(BookCbor, UnreadableFilesGiveNothing) {
  auto good = file({});
  // In order: no bytes, a cut-off end, another version, no version, no device list, a map as the
  // device list, a text version, and an array at the top.
  std::vector<std::vector<std::uint8_t>> bad{
      {},
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),
      file({}, 2),
      Value(Map{}.with(2, Array{})).encode(),
      Value(Map{}.with(1, 1)).encode(),
      Value(Map{}.with(1, 1).with(2, Map{})).encode(),
      Value(Map{}.with(1, "1").with(2, Array{})).encode(),
      Value(Array{}).encode(),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(AddressBook::from_cbor(bad[i])) << i;
  // The unspoiled form must load, or the failures above would prove nothing.
  auto empty = AddressBook::from_cbor(good);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BookCbor, BadPartsAreSkippedOneByOne) {
  const std::string ok = "192.0.2.1:1";
  Array entries{
      Value(good_entry(ok)),
      Value(7),
      Value(good_entry("192.0.2.2:1").with(1, 5)),
      Value(good_entry("junk")),
      Value(Map{}.with(2, 3).with(3, kNow).with(5, 0)),
      Value(good_entry("192.0.2.3:1").with(2, 0)),
      Value(good_entry("192.0.2.4:1").with(2, 4)),
      Value(good_entry("192.0.2.5:1").with(2, "2")),
      Value(good_entry("192.0.2.6:1").with(3, qor_cbor::Negative{0})),
      Value(Map{}.with(1, "192.0.2.7:1").with(2, 1).with(3, kNow)),
      Value(good_entry("192.0.2.8:1").with(4, "x")),
      Value(good_entry("192.0.2.9:1").with(5, Array{})),
      // Taken as stored: undialable, port 0, unknown keys.
      Value(good_entry("127.0.0.1:0").with(4, kNow).with(9, "extra")),
      Value(good_entry(ok)),
  };
  // The first four fail as devices: an integer, a 31-byte id, a map in place of the entry list,
  // and a list with no readable entry. Only device 1 remains.
  Array devices{
      Value(3),
      Value(Map{}.with(1, qor_cbor::Bytes(31, 1)).with(2, Array{Value(good_entry(ok))})),
      Value(Map{}.with(1, device(4).bytes).with(2, Map{})),
      device_map(5, Array{Value(7)}),
      device_map(1, std::move(entries)),
  };
  auto book = AddressBook::from_cbor(file(std::move(devices)));
  ASSERT_TRUE(book);
  ASSERT_EQ(book->devices().size(), 1u);
  const auto& list = *book->entries(device(1));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(addr_text(list[0].addr), ok);
  EXPECT_EQ(list[0].source, 2);
  EXPECT_EQ(addr_text(list[1].addr), "127.0.0.1:0");
  EXPECT_EQ(list[1].last_success_ms, kNow);
}

TEST(BookCbor, LimitsAndDuplicates) {
  // Four entries more than a list may hold; .17 to .20 must be left out.
  Array twenty;
  for (int i = 1; i <= 20; ++i)
    twenty.emplace_back(good_entry("192.0.2." + std::to_string(i) + ":1"));
  Array big{Value(good_entry("192.0.2.1:1").with(5, std::uint64_t{1} << 40))};
  Array later{Value(good_entry("198.51.100.1:1"))};
  // Devices 1 and 2 both come twice. Device 1's second copy has no readable entry and is ignored;
  // device 2's has one and takes over.
  auto book = AddressBook::from_cbor(
      file({device_map(1, std::move(twenty)), device_map(2, std::move(big)),
            device_map(1, Array{Value(7)}), device_map(2, std::move(later))}));
  ASSERT_TRUE(book);
  const auto& one = *book->entries(device(1));
  ASSERT_EQ(one.size(), 16u) << "the empty second copy of device 1 is not added";
  EXPECT_EQ(addr_text(one.back().addr), "192.0.2.16:1");
  const auto& two = *book->entries(device(2));
  ASSERT_EQ(two.size(), 1u) << "a later copy of a device replaces the earlier";
  EXPECT_EQ(addr_text(two[0].addr), "198.51.100.1:1");

  // The count of 2^40 given to device 2 above vanished with the replaced list, so the clamp is
  // checked here in a book of its own.
  auto capped = AddressBook::from_cbor(file(
      {device_map(1, Array{Value(good_entry("192.0.2.1:1").with(5, std::uint64_t{1} << 40))})}));
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped->entries(device(1)))[0].failures, std::numeric_limits<std::uint32_t>::max());
  auto a = *parse_addr("192.0.2.1:1");
  // One more failure at the 32-bit maximum must leave it there rather than wrap to 0.
  capped->failure(device(1), std::span(&a, 1));
  EXPECT_EQ((*capped->entries(device(1)))[0].failures, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace book_cbor_test
}  // namespace qor_net::addrbook
