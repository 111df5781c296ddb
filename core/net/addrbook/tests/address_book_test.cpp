/*
 * Exercises the in-memory book through its public calls: eviction from a full list, refresh of
 * known addresses, the candidate window and ranking, incoming connections, text input and failure
 * counting. Times are offsets from one fixed instant, so no test depends on the real clock. Most
 * addresses differ only in their last byte, which lets the tests compare list order as short rows
 * of numbers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qor/net/addrbook/address_book.hpp"

namespace qor_net::addrbook {
namespace {

constexpr std::uint64_t kNow = 1'780'272'000'000;

DeviceId device(std::uint8_t n) {
  DeviceId d;
  d.bytes.fill(n);
  return d;
}

SocketAddr v4(std::uint8_t last, std::uint16_t port = 47801) {
  return SocketAddr::v4({192, 0, 2, last}, port);
}

// Dereferences the parse result unchecked, so the text must be a valid address.
SocketAddr at(const char* text) { return *parse_addr(text); }

// The last IPv4 byte of each entry in list order. The device must be known, since entries() gives
// null otherwise.
std::vector<std::uint8_t> lasts(const AddressBook& book, const DeviceId& d) {
  std::vector<std::uint8_t> out;
  for (const auto& e : *book.entries(d)) out.push_back(e.addr.ip[3]);
  return out;
}

// A full list of 16: entries 1..16 learned at kNow + i.
AddressBook full_book() {
  AddressBook book;
  for (std::uint8_t i = 1; i <= 16; ++i) book.learn(device(1), v4(i), 2, kNow + i);
  return book;
}

// Entry 1 has the lowest latest activity, kNow + 1, yet stays because it has worked. Entry 2
// leaves, giving 1, 3 to 16, 99.
TEST(Learn, SeventeenthEvictsNeverWorkedBeforeWorked) {
  AddressBook book = full_book();
  // Entry 1 is the oldest but has worked; entry 2 is the oldest never-worked.
  book.success(device(1), v4(1), kNow);
  book.learn(device(1), v4(99), 0, kNow + 100);
  auto l = lasts(book, device(1));
  ASSERT_EQ(l.size(), 16u);
  EXPECT_EQ(l.front(), 1);
  EXPECT_EQ(l[1], 3);
  EXPECT_EQ(l.back(), 99);
}

TEST(Learn, AllWorkedEvictsEarliestLatestActivityThenNearestFront) {
  AddressBook book = full_book();
  // The sightings reach only kNow + 16, so the success time decides each latest activity and
  // leaves a tie.
  for (std::uint8_t i = 1; i <= 16; ++i) book.success(device(1), v4(i), kNow + 1000);
  // Every latest activity is now kNow + 1000 except entry 5's, which is later.
  book.success(device(1), v4(5), kNow + 2000);
  book.learn(device(1), v4(99), 2, kNow);
  auto l = lasts(book, device(1));
  ASSERT_EQ(l.size(), 16u);
  EXPECT_EQ(l.front(), 2) << "the first of equals leaves";
  EXPECT_EQ(l.back(), 99);

  // Now the new entry (never worked) is the one of lowest rank, yet a newer
  // address still gets in: it evicts the never-worked 99.
  book.learn(device(1), v4(100), 2, kNow);
  l = lasts(book, device(1));
  EXPECT_EQ(std::count(l.begin(), l.end(), 99), 0);
  EXPECT_EQ(l.back(), 100);
}

TEST(Learn, SourcePlaysNoPartInEviction) {
  AddressBook book;
  // The oldest sighting has source 0, which ranks best for dialling, and is still the one to
  // leave.
  book.learn(device(1), v4(1), 0, kNow + 5);
  for (std::uint8_t i = 2; i <= 16; ++i) book.learn(device(1), v4(i), 2, kNow + 10);
  book.learn(device(1), v4(99), 2, kNow + 20);
  EXPECT_EQ(lasts(book, device(1)).front(), 2);
}

TEST(Learn, KnownAddressKeepsPlaceAndLaterLastSeen) {
  AddressBook book;
  book.learn(device(1), v4(1), 2, kNow);
  book.learn(device(1), v4(2), 2, kNow);
  // A report from 50 ms earlier changes the source but must not pull last_seen_ms back.
  book.learn(device(1), v4(1), 0, kNow - 50);
  auto e = (*book.entries(device(1)))[0];
  EXPECT_EQ(e.addr, v4(1));
  EXPECT_EQ(e.source, 0);
  EXPECT_EQ(e.last_seen_ms, kNow);
  book.learn(device(1), v4(1), 1, kNow + 50);
  e = (*book.entries(device(1)))[0];
  EXPECT_EQ(e.source, 1);
  EXPECT_EQ(e.last_seen_ms, kNow + 50);
  EXPECT_EQ(book.entries(device(1))->size(), 2u);
}

TEST(Candidates, NinetyDayWindowIsInclusive) {
  AddressBook book;
  book.learn(device(1), v4(1), 2, kNow);
  book.learn(device(1), v4(2), 2, kNow - 1);
  // Entry 1 is now exactly as old as the window and stays; entry 2 is 1 ms older and drops out.
  const std::uint64_t later = kNow + AddressBook::kCandidateWindowMs;
  EXPECT_EQ(book.candidates(device(1), later), std::vector<SocketAddr>{v4(1)});
  // Ageing out only hides an entry from candidates(); the book still holds it.
  EXPECT_EQ(book.entries(device(1))->size(), 2u);
  // A clock behind the entries: age 0.
  EXPECT_EQ(book.candidates(device(1), 5).size(), 2u);
  EXPECT_TRUE(book.candidates(device(9), kNow).empty());
}

TEST(Candidates, WindowCountsSuccessAsActivity) {
  AddressBook book;
  // Last seen at 0, far outside the window, so only the success at kNow can keep this entry.
  book.learn(device(1), v4(1), 2, 0);
  book.success(device(1), v4(1), kNow);
  EXPECT_EQ(book.candidates(device(1), kNow + 10).size(), 1u);
}

TEST(Candidates, RankedStably) {
  AddressBook book;
  // List order: 1..7.
  book.learn(device(1), v4(1), 2, kNow + 1);  // never worked, source 2
  book.learn(device(1), v4(2), 1, kNow + 1);  // never worked, source 1
  book.learn(device(1), v4(3), 1, kNow + 9);  // never worked, source 1, seen later
  book.learn(device(1), v4(4), 2, kNow + 1);  // worked at 10, seen 1
  book.learn(device(1), v4(5), 2, kNow + 5);  // worked at 10, seen 5
  book.learn(device(1), v4(6), 2, kNow + 1);  // worked at 20
  book.learn(device(1), v4(7), 2, kNow + 1);  // equal to 1 in every key
  book.success(device(1), v4(4), kNow + 10);
  book.success(device(1), v4(5), kNow + 10);
  book.success(device(1), v4(6), kNow + 20);
  // 6 has the latest success. 5 and 4 tie on success, and 5 was seen later. 3 and 2 come next with
  // the lower source, 3 seen later. 1 and 7 tie on every key and keep their list order.
  auto c = book.candidates(device(1), kNow + 30);
  std::vector<std::uint8_t> order;
  for (auto& a : c) order.push_back(a.ip[3]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{6, 5, 4, 3, 2, 1, 7}));
}

TEST(ObserveIncoming, MappedAddressBecomesOnePortZeroEntry) {
  AddressBook book;
  // One IP as plain IPv4, as mapped IPv6 and on a second port; a connection from it must replace
  // all three. The .11 address must survive.
  book.learn(device(1), at("192.0.2.10:47801"), 2, kNow - 10);
  book.learn(device(1), at("[::ffff:192.0.2.10]:47801"), 2, kNow - 10);
  book.learn(device(1), at("192.0.2.10:1234"), 2, kNow - 10);
  book.learn(device(1), at("192.0.2.11:47801"), 2, kNow - 10);
  // Gives the IP a failure, so the 0 expected below shows that its old history is gone.
  book.failure(device(1), std::vector{at("192.0.2.10:47801")});
  book.observe_incoming(device(1), at("[::ffff:192.0.2.10]:50123"), kNow);
  const auto& list = *book.entries(device(1));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].addr, at("192.0.2.11:47801"));
  EXPECT_EQ(list[1], (AddrEntry{.addr = at("192.0.2.10:0"),
                                .source = 2,
                                .last_seen_ms = kNow,
                                .last_success_ms = kNow,
                                .failures = 0}));
  // The port 0 entry worked most recently but cannot be dialled, so only .11 is offered.
  EXPECT_EQ(book.candidates(device(1), kNow), std::vector{at("192.0.2.11:47801")});
}

TEST(ObserveIncoming, UndialableIpChangesNothing) {
  AddressBook book;
  // IPv4 loopback, IPv6 link-local and IPv6 loopback. The early return comes before the device's
  // list is created, so the book stays empty.
  for (const char* from : {"127.0.0.1:5000", "[fe80::1%2]:5000", "[::1]:9"}) {
    book.observe_incoming(device(1), at(from), kNow);
  }
  EXPECT_TRUE(book.empty());
  // The remote port does not matter: port 0 from a good IP is still taken.
  book.observe_incoming(device(1), at("192.0.2.1:0"), kNow);
  EXPECT_EQ(book.entries(device(1))->size(), 1u);
}

TEST(LearnTexts, LearnsOnlyDialableAddresses) {
  AddressBook book;
  // In turn: not an address, loopback, port 0, a port above 65535, and link-local.
  const std::vector<std::string> bad{"junk", "[::1]:1", "1.2.3.4:0", "1.2.3.4:65536",
                                     "[fe80::1%1]:80"};
  EXPECT_EQ(book.learn_texts(device(1), bad, kNow), 0u);
  EXPECT_TRUE(book.empty());
  const std::vector<std::string> mixed{"junk", "192.0.2.1:65535", "[2001:db8::5%7]:80",
                                       "192.0.2.1:65535"};
  // Three texts are accepted, but the repeated one only refreshes its entry, so two are stored.
  EXPECT_EQ(book.learn_texts(device(1), mixed, kNow), 3u);
  const auto& list = *book.entries(device(1));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].addr.scope_id, 7u);
  EXPECT_EQ(list[0].source, 2);
}

TEST(Failure, OncePerEntryPerCallAndSaturating) {
  AddressBook book;
  book.learn(device(1), v4(1), 2, kNow);
  book.learn(device(1), v4(2), 2, kNow);
  // The first address is given twice and counts once; the third is unknown to the book and is not
  // added.
  book.failure(device(1), std::vector{v4(1), v4(1), v4(3)});
  EXPECT_EQ((*book.entries(device(1)))[0].failures, 1u);
  EXPECT_EQ((*book.entries(device(1)))[1].failures, 0u);
  book.failure(device(1), std::vector<SocketAddr>{});
  EXPECT_EQ((*book.entries(device(1)))[0].failures, 1u);

  book.success(device(1), v4(1), kNow + 1);
  EXPECT_EQ((*book.entries(device(1)))[0].failures, 0u);
  // A success resets the failures but is not a sighting, so last_seen_ms stays as learned.
  EXPECT_EQ((*book.entries(device(1)))[0].last_seen_ms, kNow);
}

// Reporting on a device the book has never met must not create an empty list for it.
TEST(UnknownDevice, OperationsDoNothing) {
  AddressBook book;
  book.success(device(3), v4(1), kNow);
  book.failure(device(3), std::vector{v4(1)});
  EXPECT_TRUE(book.empty());
  EXPECT_EQ(book.entries(device(3)), nullptr);
}

}  // namespace
}  // namespace qor_net::addrbook
