// Failure marks and error texts, without a network: the growing back-off,
// what clears it, the alternative check, and the mapping of wire codes,
// blob statuses and failed asks.

#include <gtest/gtest.h>

#include <vector>

#include "qor/net/error/net_error.hpp"
#include "qor/transfer/fetch_client/fetch_client.hpp"

namespace fetch_client_test {
namespace {

using namespace qor_transfer::fetch_client;
using namespace std::chrono_literals;
using qor_net::error::NetError;
using qor_net::frame::FrameError;

// Tests hand Marks a clock value in whole seconds, so a back-off of minutes is checked without
// sleeping.
MonoTime at(std::uint64_t s) { return MonoTime::from_parts(s, 0); }

TEST(Marks, DownsGrowTo120sAndASuccessResetsThem) {
  // One mark, index 0. With the clock starting at 1000, the failures fall at 1000, 1061−30 = 1031,
  // 1092, 1213 and 1334, each one second after the previous mark ran out.
  Marks marks(1);
  std::uint64_t now = 1000;
  // The 30s passed to mark_failed is the first step. It doubles with each failure in a row and
  // stops at 120s, so the third, fourth and fifth failures wait equally long.
  for (std::uint64_t want : {30u, 60u, 120u, 120u, 120u}) {
    marks.mark_failed(0, at(now), 30s);
    EXPECT_EQ(marks.get(0).down_until, at(now + want)) << "after " << marks.get(0).failures;
    // The end is exclusive: after the first failure at 1000 the mark is down at 1029 and up at
    // 1030.
    EXPECT_TRUE(marks.is_down(0, at(now + want - 1)));
    // Passed: up again and cleared, but the failures stay.
    EXPECT_FALSE(marks.is_down(0, at(now + want)));
    // The is_down call just before this is what dropped the mark. get takes no time, so it can't
    // tell that a mark has expired.
    EXPECT_FALSE(marks.get(0).down_until.has_value());
    now += want + 1;
  }
  EXPECT_EQ(marks.get(0).failures, 5u);
  marks.clear(0);  // a success, or a refusal with a code
  EXPECT_EQ(marks.get(0).failures, 0u);
  // The sixth failure overall, but the first since the clear, so it waits 30s again and not 120s.
  marks.mark_failed(0, at(now), 30s);
  EXPECT_EQ(marks.get(0).down_until, at(now + 30));
  // Clearing also lifts a mark that still has time to run: this one would have lasted until now +
  // 30.
  marks.clear(0);
  EXPECT_FALSE(marks.is_down(0, at(now)));
}

TEST(Marks, DialAgeLastsAsLongAsItsGuard) {
  Marks marks(2);
  EXPECT_EQ(marks.dial_age(0, at(10)), std::nullopt);
  {
    // The guard needs a name. An unnamed result would be destroyed at the end of the statement,
    // and the dial would count as over before its age is read.
    auto guard = marks.start_dial(0, at(10));
    EXPECT_EQ(marks.dial_age(0, at(15)), std::optional<std::chrono::nanoseconds>(5s));
    // Dials are noted per index, so one running at 0 says nothing about 1.
    EXPECT_EQ(marks.dial_age(1, at(15)), std::nullopt);
    marks.clear(0);  // leaves the running dial noted
    EXPECT_TRUE(marks.dial_age(0, at(15)).has_value());
  }
  EXPECT_EQ(marks.dial_age(0, at(15)), std::nullopt);
  // Only indexes 0 and 1 exist. An index out of range reads as no dial and not down.
  EXPECT_EQ(marks.dial_age(7, at(15)), std::nullopt);
  EXPECT_FALSE(marks.is_down(7, at(15)));
}

// The array holds one down flag per candidate, and the index names the one in use. An alternative
// is another entry that isn't down; the entry's own flag doesn't count, so {true, false} at 0 has
// one and {false} has none.
TEST(Marks, HasAlternative) {
  bool one[] = {false};
  bool other_down[] = {false, true};
  bool other_up[] = {true, false};
  EXPECT_FALSE(Marks::has_alternative(one, 0));
  EXPECT_FALSE(Marks::has_alternative(other_down, 0));
  EXPECT_TRUE(Marks::has_alternative(other_up, 0));
}

TEST(Errors, WireCodesStatusesAndTexts) {
  struct Case {
    std::uint64_t code;
    std::string text;
  };
  // Codes 31 to 42 here have a text of their own. The others get the general refusal text with
  // name and number, and a number without a name, such as 99, is called other.
  const std::vector<Case> codes{
      {31, "the computer is busy"},
      {34, "the bytes are not the photo"},
      {40, "no such photo or album"},
      {41, "the computer does not have it"},
      {42, "a bad byte range"},
      {10, "the computer refused: not_member (10)"},
      {99, "the computer refused: other (99)"},
  };
  // A code must read the same whether it came in a response, by the peer stopping the stream or by
  // the peer closing the connection.
  for (const auto& c : codes) {
    EXPECT_EQ(code_error(ErrorCode::from_code(c.code)).message(), c.text);
    EXPECT_EQ(frame_error(FrameError::peer_stopped(c.code)).message(), c.text);
    EXPECT_EQ(frame_error(FrameError::peer_closed(c.code)).message(), c.text);
  }
  // A reset without a code is a network failure.
  EXPECT_EQ(frame_error(FrameError::peer_stopped(0)).kind(), FetchError::Kind::Net);
  EXPECT_EQ(frame_error(FrameError::truncated()).kind(), FetchError::Kind::Net);

  // Blob statuses are numbered apart from the wire codes but share their texts: 4, 5 and 6 read
  // like 41, 40 and 42. A status outside these is a protocol error that keeps its number.
  EXPECT_EQ(status_error(4).message(), "the computer does not have it");
  EXPECT_EQ(status_error(5).message(), "no such photo or album");
  EXPECT_EQ(status_error(6).message(), "a bad byte range");
  EXPECT_EQ(status_error(3).message(), "protocol: unexpected blob status 3");
  EXPECT_EQ(status_error(77).message(), "protocol: unexpected blob status 77");

  // A QUIC varint spends two of its 64 bits on the length, so 2^62 - 1 is the largest value it can
  // carry. Anything larger becomes 0 here.
  EXPECT_EQ(varint((std::uint64_t{1} << 62) - 1), (std::uint64_t{1} << 62) - 1);
  EXPECT_EQ(varint(std::uint64_t{1} << 62), 0u);

  const auto refused = FetchError::from(NetError::refused_here(ErrorCode::not_member));
  EXPECT_EQ(refused.kind(), FetchError::Kind::Refused);
  EXPECT_EQ(refused.code(), ErrorCode::not_member);
  EXPECT_EQ(FetchError::from(NetError::no_address()).message(),
            "no address is known for this device");
  EXPECT_EQ(FetchError::unreachable().message(), "no family computer could be reached");
  EXPECT_EQ(FetchError::storage("disk_full").message(), "storage: disk_full");
}

TEST(Errors, WhereAFailedAskLeads) {
  struct Case {
    FetchError error;
    bool photo_home;
    std::optional<LeftOut> reason;  // none: the request ends
    bool close;
    int rank;
  };
  // The first two rows differ only in photo_home: with it, not_found ends the request at rank 3;
  // without it, the search goes on at rank 2. In rows without a reason, close isn't compared.
  const std::vector<Case> cases{
      {FetchError::not_found(), true, std::nullopt, false, 3},
      {FetchError::not_found(), false, LeftOut::not_found, false, 2},
      {FetchError::not_here(), false, LeftOut::not_available, false, 4},
      {FetchError::refused(ErrorCode::busy), false, LeftOut::refused, true, 5},
      {FetchError::net(NetError::no_answer("response")), false, LeftOut::connection_lost, true, 1},
      {FetchError::protocol("x"), true, LeftOut::connection_lost, true, 3},
      {FetchError::bad_range(), false, std::nullopt, false, 1},
      {FetchError::busy(), false, std::nullopt, false, 1},
      {FetchError::unreachable(), false, std::nullopt, false, 1},
      {FetchError::hash_mismatch(), false, std::nullopt, false, 1},
      {FetchError::storage("x"), false, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    const auto e = elsewhere_of(c.error, c.photo_home);
    EXPECT_EQ(e.has_value(), c.reason.has_value()) << c.error;
    // Both must hold a value before either is read. If only one does, the check above has already
    // reported it.
    if (e && c.reason) {
      EXPECT_EQ(e->reason, *c.reason) << c.error;
      EXPECT_EQ(e->close, c.close) << c.error;
    }
    EXPECT_EQ(error_rank(c.error, c.photo_home), c.rank) << c.error;
  }
  EXPECT_EQ(left_out_name(LeftOut::dial_still_running), "dial_still_running");
  EXPECT_EQ(left_out_name(LeftOut::connection_lost), "connection_lost");
}

}  // namespace
}  // namespace fetch_client_test
