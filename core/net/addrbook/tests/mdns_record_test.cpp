/*
 * Checks the announced name and TXT pairs against fixed expected values. Tags are compared with
 * precomputed ones on two consecutive days, while roles, flags and address lists are checked at a
 * single instant. Fixed ids make the tags repeatable.
 */
#include "qor/net/addrbook/mdns_record.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mdns_record_test {
namespace {

using qor_net::addrbook::mdns_instance_name;
using qor_net::addrbook::mdns_txt;
using qor_net::addrbook::SocketAddr;
using qor_net::addrbook::TxtPairs;
using qor_record::state::Role;

// Milliseconds in a day.
constexpr std::uint64_t kDay = 86'400'000;
// 2026-06-01T00:00:00Z, UTC day 20605.
constexpr std::uint64_t kMidnight = 20605 * kDay;

// Bytes count up from 1. The tags in kTags belong to exactly these ids, so changing a byte here or
// in device() calls for new tags.
qor_record::ids::FamilyId family() {
  qor_record::ids::FamilyId f;
  for (std::size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<std::uint8_t>(1 + i);
  return f;
}
qor_record::ids::DeviceId device() {
  qor_record::ids::DeviceId d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return d;
}

// Made by data/mdns_tags.py (b3sum and Python's base32) for the ids above.
struct DayTags {
  std::uint64_t day;
  const char* family;
  const char* device;
};
constexpr DayTags kTags[] = {{20605, "34azf4u3", "35opxskl"}, {20606, "k3j4c6q3", "bq5q734x"}};

TEST(MdnsRecord, NamesAndTagsMatchAnIndependentImplementationAndTurnAtMidnightUtc) {
  for (const auto& t : kTags) {
    const std::uint64_t first = t.day * kDay;
    // The first millisecond, noon and the last millisecond of the day must share one tag. As the
    // two days adjoin, the change is pinned to a single millisecond.
    for (std::uint64_t now : {first, first + kDay / 2, first + kDay - 1}) {
      EXPECT_EQ(mdns_instance_name(device(), now), std::string("qor-") + t.device);
      const TxtPairs txt = mdns_txt(family(), device(), Role::photo_home, true, {}, now);
      // Six pairs, since the empty address list yields no "ip". The tags are read by position, so
      // the order of pairs is tested too.
      ASSERT_EQ(txt.size(), 6u);
      EXPECT_EQ(txt[4], (std::pair<std::string, std::string>{"ft", t.family}));
      EXPECT_EQ(txt[5], (std::pair<std::string, std::string>{"dt", t.device}));
    }
  }
}

TEST(MdnsRecord, RoleAndFlagDecideTheAnnouncedValues) {
  struct Case {
    Role role;
    bool flag;
    const char* r;
    const char* a;
  };
  // A mirror announces "0" even with the flag set, and a phone has no letter of its own but goes
  // out as "v".
  const Case cases[] = {
      {Role::photo_home, true, "h", "1"}, {Role::viewer, true, "v", "1"},
      {Role::mirror, true, "m", "0"},     {Role::photo_home, false, "h", "0"},
      {Role::viewer, false, "v", "0"},    {Role::mirror, false, "m", "0"},
      {Role::phone, true, "v", "1"},
  };
  for (const auto& c : cases) {
    const TxtPairs txt = mdns_txt(family(), device(), c.role, c.flag, {}, kMidnight);
    // Just the first four pairs; the two tags after them do not depend on role or flag.
    const TxtPairs head(txt.begin(), txt.begin() + 4);
    EXPECT_EQ(head, (TxtPairs{{"txtvers", "1"}, {"pv", "1"}, {"r", c.r}, {"a", c.a}}))
        << static_cast<int>(c.role) << " " << c.flag;
  }
}

TEST(MdnsRecord, IpListsTheFirstFourDialableIpv4AddressesInOrder) {
  const std::vector<SocketAddr> addrs = {
      SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 47801),
      SocketAddr::v4({10, 0, 0, 5}, 47801),
      SocketAddr::v4({127, 0, 0, 1}, 47801),
      SocketAddr::v4({192, 168, 1, 2}, 47801),
      SocketAddr::v4({172, 16, 0, 9}, 5000),
      SocketAddr::v4({10, 1, 2, 3}, 47802),
      SocketAddr::v4({192, 168, 7, 7}, 47801),
  };
  const TxtPairs txt = mdns_txt(family(), device(), Role::viewer, true, addrs, kMidnight);
  ASSERT_EQ(txt.size(), 7u);
  EXPECT_EQ(txt[6].first, "ip");
  EXPECT_EQ(txt[6].second, "10.0.0.5:47801,192.168.1.2:47801,172.16.0.9:5000,10.1.2.3:47802");

  // Nothing dialable over IPv4: no "ip" at all.
  const std::vector<SocketAddr> none = {addrs[0], addrs[2], SocketAddr::v4({10, 0, 0, 5}, 0),
                                        SocketAddr::v4({169, 254, 1, 1}, 47801),
                                        SocketAddr::v4({224, 0, 0, 251}, 5353)};
  // Each address fails for its own reason: IPv6, loopback, port 0, link-local and multicast.
  const TxtPairs bare = mdns_txt(family(), device(), Role::viewer, true, none, kMidnight);
  ASSERT_EQ(bare.size(), 6u);
  // The device tag is last, so no empty "ip" pair was added.
  EXPECT_EQ(bare.back().first, "dt");
}

}  // namespace
}  // namespace mdns_record_test
