// The network answer and the local-network probe, with the probe's sender
// and the firewall's asker counted in place of the socket and the bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/net/check/answer.hpp"
#include "qor/net/check/firewall.hpp"
#include "qor/net/check/local_network.hpp"

namespace qor_net::check {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Stands in for the firewall's asker and records what it was asked. The callable holds a pointer
// to this object, so the object must outlive it and stay where it is. Tests fill the fields by
// position, which makes their order matter.
struct CountedAsk {
  int asked = 0;
  std::uint16_t port = 0;
  Strings addresses;
  std::optional<firewall::Reading> reading;
  bool throws = false;
  firewall::Ask ask() {
    return [this](std::uint16_t p, std::span<const std::string> a) {
      // Counted before the throw, so a failing call still shows as asked once.
      ++asked;
      port = p;
      // The span only views the caller's strings, so they are copied for checks made after the
      // call.
      addresses.assign(a.begin(), a.end());
      if (throws) throw std::runtime_error("bus gone");
      return reading;
    };
  }
};

// Stands in for the probe's sender under the same lifetime rule. The default result is an empty
// error code, which means the datagram went out, so an untouched probe leads to "granted".
struct CountedSend {
  int sent = 0;
  std::error_code result;
  local_network::Send send() {
    return [this] {
      ++sent;
      return result;
    };
  }
};

TEST(NetworkAnswer, WithoutListeningNothingIsCheckedOrSent) {
  CountedSend probe;
  CountedAsk asker;
  // The reading time lies far below the cap and must come out unchanged.
  const auto a = diagnostics(1'790'000'000'123, std::nullopt, false, probe.send(), asker.ask());
  EXPECT_EQ(probe.sent, 0);
  EXPECT_EQ(asker.asked, 0);
  // The whole text, so that the keys' byte order is checked too.
  EXPECT_EQ(a.dump(),
            R"({"checked_ms":1790000000123,"failures":[],)"
            R"("firewall":{"blocked_by_rule":false,"blocks_now":false,"kind":"none",)"
            R"("rule_private":false,"rule_public":false},)"
            R"("listening":{"addresses":[],"port":0},"local_network_permission":"unknown",)"
            R"("mdns":{"method":"unknown","registered":false,"service":"_qorhome._udp"},)"
            R"("network":{"name":"","profile":"unknown"},"relay":{"configured":false}})");
}

TEST(NetworkAnswer, ABlockingZoneIsNamedInTheFirewallPart) {
  CountedSend probe;
  CountedAsk asker{0, 0, {}, firewall::Reading{"public", false}};
  const Listening l{{"[fe80::1]:47801", "192.168.1.20:47801"}, 47801};
  const auto a = diagnostics(5, l, true, probe.send(), asker.ask());
  EXPECT_EQ(probe.sent, 1);
  EXPECT_EQ(asker.asked, 1);
  EXPECT_EQ(asker.port, 47801);
  EXPECT_EQ(asker.addresses, l.addresses);
  EXPECT_EQ(a.dump(),
            R"({"checked_ms":5,"failures":[],)"
            R"("firewall":{"blocked_by_rule":false,"blocks_now":true,"kind":"firewalld",)"
            R"("rule_private":false,"rule_public":false,"zone":"public"},)"
            R"("listening":{"addresses":["[fe80::1]:47801","192.168.1.20:47801"],"port":47801},)"
            R"("local_network_permission":"granted",)"
            R"("mdns":{"method":"unknown","registered":true,"service":"_qorhome._udp"},)"
            R"("network":{"name":"","profile":"unknown"},"relay":{"configured":false}})");
}

// One row of the firewall table: port, reading and throws set up the call, and the other fields
// after the name are what is expected. An empty zone means that the key must be absent, not that
// it holds an empty string.
struct FirewallCase {
  const char* what;
  std::uint16_t port;
  std::optional<firewall::Reading> reading;
  bool throws;
  int asked;
  const char* kind;
  bool blocks_now;
  std::optional<std::string> zone;
};

class FirewallPart : public ::testing::TestWithParam<FirewallCase> {};

TEST_P(FirewallPart, KindBlockAndZone) {
  const auto& c = GetParam();
  CountedSend probe;
  CountedAsk asker{0, 0, {}, c.reading, c.throws};
  // The port that decides whether the asker runs is c.port; the ":1" inside the address text plays
  // no part in it.
  const auto a =
      diagnostics(1, Listening{{"10.0.0.7:1"}, c.port}, false, probe.send(), asker.ask());
  EXPECT_EQ(asker.asked, c.asked);
  const auto& f = a["firewall"];
  EXPECT_EQ(f["kind"], c.kind);
  EXPECT_EQ(f["blocks_now"], c.blocks_now);
  EXPECT_EQ(f.contains("zone"), c.zone.has_value());
  // The answer is const, and reading a missing key of a const object with [] is not allowed in
  // nlohmann's library, so the zone is read only where it is expected.
  if (c.zone) {
    EXPECT_EQ(f["zone"], *c.zone);
  }
  EXPECT_FALSE(f.contains("mac_block"));
  EXPECT_EQ(f["rule_private"], false);
  EXPECT_EQ(f["rule_public"], false);
  EXPECT_EQ(f["blocked_by_rule"], false);
}

// The last row carries a closed zone on purpose: with port 0 the asker is not called, so the kind
// stays "none" and nothing is reported as blocking. An asker that throws must give the same result
// as one that returns no reading.
INSTANTIATE_TEST_SUITE_P(
    Readings, FirewallPart,
    ::testing::Values(FirewallCase{"open_zone", 47801, firewall::Reading{"home", true}, false, 1,
                                   "firewalld", false, "home"},
                      FirewallCase{"closed_zone", 47801, firewall::Reading{"public", false}, false,
                                   1, "firewalld", true, "public"},
                      FirewallCase{"not_read", 47801, std::nullopt, false, 1, "unreadable", false,
                                   std::nullopt},
                      FirewallCase{"asker_throws", 47801, std::nullopt, true, 1, "unreadable",
                                   false, std::nullopt},
                      FirewallCase{"bound_to_no_port", 0, firewall::Reading{"public", false}, false,
                                   0, "none", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(NetworkAnswer, TheCheckedTimeIsCappedAtTheLargestSigned64BitNumber) {
  // The input is 2^64 - 1 and must come out as 2^63 - 1. The sender and asker are left at their
  // real defaults, which is harmless because neither is called without a listening node.
  const auto a = diagnostics(std::numeric_limits<std::uint64_t>::max(), std::nullopt, false);
  EXPECT_EQ(a["checked_ms"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  // get would also convert a floating-point value, so the stored type is checked separately.
  EXPECT_TRUE(a["checked_ms"].is_number_integer());
}

// One row of the permission table. The expected send count tells apart the two ways to "unknown":
// 0 when no private IPv4 address was found, 1 when the probe was sent and failed.
struct PermissionCase {
  const char* what;
  Strings addresses;
  std::error_code result;
  int sent;
  const char* permission;
};

class Permission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(Permission, FirstPrivateIPv4Decides) {
  const auto& c = GetParam();
  CountedSend probe{0, c.result};
  EXPECT_EQ(local_network::permission(c.addresses, probe.send()), c.permission);
  EXPECT_EQ(probe.sent, c.sent);
}

// Two different failures with the same expected answer: the error's value does not matter, only
// that there is one.
const std::error_code kUnreachable{EHOSTUNREACH, std::system_category()};
const std::error_code kNoNetwork{ENETUNREACH, std::system_category()};

// The 172.16/12 rows test the mask on the second byte: 31 & 0xf0 is 16 and counts as private,
// while 32 gives 32 and 15 gives 0, so neither does. A mapped IPv6 address is not unwrapped and is
// skipped. With two private addresses the probe still runs once, because the search stops at the
// first.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Permission,
    ::testing::Values(
        PermissionCase{"none", {}, {}, 0, "unknown"},
        PermissionCase{
            "link_local_and_public", {"[fe80::1]:47801", "203.0.113.5:47801"}, {}, 0, "unknown"},
        PermissionCase{"then_private",
                       {"[fe80::1]:47801", "203.0.113.5:47801", "192.168.1.20:47801"},
                       {},
                       1,
                       "granted"},
        PermissionCase{
            "two_private_send_once", {"192.168.1.20:47801", "10.0.0.7:47801"}, {}, 1, "granted"},
        PermissionCase{
            "host_unreachable_is_not_denied", {"10.0.0.7:47801"}, kUnreachable, 1, "unknown"},
        PermissionCase{"no_route", {"172.16.0.1:47801"}, kNoNetwork, 1, "unknown"},
        PermissionCase{"edge_of_172_16", {"172.31.255.255:1"}, {}, 1, "granted"},
        PermissionCase{"outside_172_16", {"172.32.0.1:1", "172.15.0.1:1"}, {}, 0, "unknown"},
        PermissionCase{"mapped_v6_is_not_v4", {"[::ffff:192.168.1.2]:47801"}, {}, 0, "unknown"},
        PermissionCase{"unparsable",
                       {"", "garbage", "192.168.1.300:1", "192.168.1.2", "192.168.1.2:99999",
                        "[192.168.1.2]:1", " 192.168.1.2:1"},
                       {},
                       0,
                       "unknown"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(NetworkAnswer, AThrowingSenderLeavesThePermissionUnknown) {
  // The return type must be written out: a body that only throws would be deduced as void, which
  // does not fit Send.
  local_network::Send boom = []() -> std::error_code { throw std::runtime_error("boom"); };
  EXPECT_EQ(local_network::permission(Strings{"192.168.1.20:47801"}, boom), "unknown");
  CountedAsk asker;
  // diagnostics puts no handler of its own around the permission check, so this also shows that
  // the exception is stopped inside permission and the rest of the answer is still built.
  const auto a = diagnostics(1, Listening{{"192.168.1.20:47801"}, 47801}, false, boom, asker.ask());
  EXPECT_EQ(a["local_network_permission"], "unknown");
}

}  // namespace
}  // namespace qor_net::check
