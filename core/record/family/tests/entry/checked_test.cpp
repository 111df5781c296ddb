// Decoding and checking many entries at once gives what decoding and
// checking them one by one gives, whatever the threads' order.

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "../support/signed_entries.hpp"
#include "qor/record/formats/checked.hpp"

namespace qor_record::entry {
namespace checked_test {
namespace {

using testing::TestSigner;

// A chain long enough to spread over several threads, with bytes that do
// not decode, a broken signature and a newer version's entry among them.
std::vector<std::vector<std::uint8_t>> mixed_frames() {
  const TestSigner s(4);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& e : testing::make_chain(s, 700))
    out.emplace_back(e.bytes().begin(), e.bytes().end());
  out[10] = {0xa1, 0x00};
  out[333].back() ^= 0x01;
  out[650].resize(3);
  return out;
}

TEST(DecodeChecked, AgreesWithOneByOne) {
  const auto frames = mixed_frames();
  const std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
  const auto got = decode_checked(spans);
  ASSERT_EQ(got.size(), frames.size());
  std::size_t refused = 0, unsigned_ok = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto one = Entry::decode(frames[i]);
    ASSERT_TRUE(got[i].decoded.has_value());
    ASSERT_EQ(got[i].decoded->has_value(), one.has_value());
    if (!one) {
      EXPECT_EQ(got[i].decoded->error().kind(), one.error().kind());
      EXPECT_FALSE(got[i].signed_ok.has_value());
      ++refused;
      continue;
    }
    EXPECT_EQ((*got[i].decoded)->hash(), one->hash());
    ASSERT_TRUE(got[i].signed_ok.has_value());
    EXPECT_EQ(*got[i].signed_ok, one->signature_valid());
    if (!*got[i].signed_ok) ++unsigned_ok;
  }
  EXPECT_EQ(refused, 2u);
  EXPECT_EQ(unsigned_ok, 1u);
}

TEST(DecodeChecked, ChecksOnlyTheSignaturesAskedFor) {
  const auto frames = mixed_frames();
  const std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
  std::atomic<std::size_t> asked{0};
  const auto got = decode_checked(spans, [&](const Entry& e) {
    ++asked;
    return e.seq() > 300;
  });
  EXPECT_EQ(asked.load(), frames.size() - 2);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    if (!*got[i].decoded) continue;
    const std::uint64_t seq = (*got[i].decoded)->seq();
    EXPECT_EQ(got[i].signed_ok.has_value(), seq > 300);
    if (got[i].signed_ok) {
      EXPECT_EQ(*got[i].signed_ok, i != 333);
    }
  }
}

TEST(DecodeChecked, NothingGivesNothing) { EXPECT_TRUE(decode_checked({}).empty()); }

}  // namespace
}  // namespace checked_test
}  // namespace qor_record::entry
