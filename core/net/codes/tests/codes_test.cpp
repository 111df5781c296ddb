// The wire vocabularies: exact ALPN matching, every named number, and the
// "other" codes a newer peer may send.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "qor/net/codes/codes.hpp"

namespace qor_net::codes {
namespace {

// A match needs the same length and the same bytes. The near misses differ in version, case, a
// blank before or after, or a missing last character, and the empty text is refused too.
TEST(Alpn, MatchesOnlyTheExactBytes) {
  EXPECT_EQ(Alpn::from_bytes("qor/pair/1"), Alpn::pair);
  for (const char* near :
       {"qor/pair/2", "qor/pair/1 ", "QOR/pair/1", "qor/pair/", "", " qor/pair/1"}) {
    EXPECT_EQ(Alpn::from_bytes(std::string_view(near)), std::nullopt) << '"' << near << '"';
  }
  // An embedded NUL is a different length, not a terminator.
  const std::string with_nul("qor/pair/1\0", 11);
  // The string has 11 bytes against 10 in the identifier, so it is refused although its first ten
  // bytes match.
  EXPECT_EQ(Alpn::from_bytes(with_nul), std::nullopt);
}

TEST(Alpn, EveryIdentifierRoundTripsAndIsOrderedByValue) {
  // Written out again here instead of taken from the source, so that a changed wire text fails the
  // test.
  const std::map<std::string, std::string> expected{
      {"pair", "qor/pair/1"},       {"record", "qor/record/1"}, {"backup", "qor/backup/1"},
      {"replica", "qor/replica/1"}, {"fetch", "qor/fetch/1"},   {"diag", "qor/diag/1"},
      {"drop", "qor/drop/1"}};
  std::uint8_t value = 0;
  for (Alpn a : Alpn::all()) {
    // Values must run from 0 without gaps, since they index the table of names and texts.
    EXPECT_EQ(a.value(), value++);
    // `at` throws for a name that is not in the expected list, so a renamed identifier fails here
    // as well.
    EXPECT_EQ(expected.at(std::string(a.name())), a.alpn());
    const std::string_view text = a.alpn();
    // Goes through the byte overload, while the test above uses the text overload.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(Alpn::from_bytes(bytes), a);
  }
  EXPECT_LT(Alpn::pair, Alpn::drop);
  // The set drops equal elements, so a size of seven proves that no two identifiers share a value.
  EXPECT_EQ(std::set<Alpn>(Alpn::all().begin(), Alpn::all().end()).size(), 7u);
}

// Pins each number to its name. These numbers are on the wire, so a renumbered constant would be
// misread by peers that keep the old meaning.
TEST(ErrorCode, NamedNumbersAndOthers) {
  const std::map<std::uint64_t, std::string> named{{1, "unknown_message"},
                                                   {2, "malformed"},
                                                   {3, "version_too_old"},
                                                   {4, "feature_missing"},
                                                   {5, "not_ready"},
                                                   {6, "duplicate_connection"},
                                                   {7, "limit_exceeded"},
                                                   {8, "timeout"},
                                                   {9, "cancelled"},
                                                   {10, "not_member"},
                                                   {11, "wrong_family"},
                                                   {12, "device_removed"},
                                                   {13, "membership_pending"},
                                                   {14, "role_not_allowed"},
                                                   {15, "clock_skew"},
                                                   {22, "direct_only"},
                                                   {30, "disk_full"},
                                                   {31, "busy"},
                                                   {32, "paused"},
                                                   {33, "io_error"},
                                                   {34, "hash_mismatch"},
                                                   {35, "too_large"},
                                                   {36, "changed_on_source"},
                                                   {40, "not_found"},
                                                   {41, "not_available"},
                                                   {42, "range_invalid"},
                                                   {50, "internal"}};
  // The range reaches past the highest named code, 50, and so covers each name and also the gaps:
  // 0, 16 to 21, 23 to 29, 37 to 39, 43 to 49 and 51 to 63.
  for (std::uint64_t n = 0; n < 64; ++n) {
    ErrorCode c = ErrorCode::from_code(n);
    // The number survives whether or not it has a name.
    EXPECT_EQ(c.code(), n);
    auto it = named.find(n);
    if (it == named.end()) {
      EXPECT_TRUE(c.is_other()) << n;
      EXPECT_EQ(c.name(), "other");
    } else {
      EXPECT_FALSE(c.is_other()) << n;
      EXPECT_EQ(c.name(), it->second);
    }
  }
  // Edges of the named ranges, and the largest 64-bit value, which the loop above cannot reach.
  for (std::uint64_t n : {0ull, 16ull, 37ull, 51ull, ~0ull}) {
    EXPECT_TRUE(ErrorCode::from_code(n).is_other()) << n;
  }
  // The loop checks the name table only; these two tie constants of the header to their numbers.
  EXPECT_EQ(ErrorCode::from_code(22), ErrorCode::direct_only);
  EXPECT_EQ(ErrorCode::from_code(50), ErrorCode::internal);
  EXPECT_EQ(ErrorCode::from_code(99).code(), 99u);
  // The display keeps the unknown number, so a log still tells which code the peer sent.
  EXPECT_EQ(ErrorCode::from_code(99).text(), "other (99)");
  EXPECT_EQ(ErrorCode::not_member.text(), "not_member (10)");
}

// The same check for abort reasons, whose numbers have their own meanings: 10 is a timeout here
// but "not_member" among the error codes.
TEST(AbortReason, NamesAndDisplay) {
  const std::map<std::uint64_t, std::string> named{{1, "expired"},
                                                   {2, "used"},
                                                   {3, "busy"},
                                                   {4, "unknown_session"},
                                                   {5, "confirmation_failed"},
                                                   {6, "numbers_differ"},
                                                   {7, "rejected_on_computer"},
                                                   {9, "wrong_family"},
                                                   {10, "timeout"},
                                                   {11, "bad_message"},
                                                   {12, "not_member"},
                                                   {13, "cancelled"}};
  // Covers the named numbers 1 to 13 and, as others, 0, the gap at 8, and 14 to 19.
  for (std::uint64_t n = 0; n < 20; ++n) {
    auto it = named.find(n);
    // The number is printed on failure, because the names alone would not show which one went
    // wrong.
    EXPECT_EQ(AbortReason::from_code(n).name(), it == named.end() ? "other" : it->second) << n;
  }
  EXPECT_EQ(AbortReason::timeout.text(), "timeout (10)");
  // The gap between 7 and 9 is treated like any unknown number.
  EXPECT_EQ(AbortReason::from_code(8).text(), "other (8)");
}

}  // namespace
}  // namespace qor_net::codes
