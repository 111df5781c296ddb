#include "qor/api/secrets/ids.hpp"

#include <gtest/gtest.h>

namespace qor_api::secrets::ids {
namespace {

secrets::RandomSource fixed(std::uint8_t value) {
  return [value](std::span<std::uint8_t> out) -> std::expected<void, secrets::RandomError> {
    for (auto& b : out) b = value;
    return {};
  };
}

secrets::RandomSource failing() {
  return [](std::span<std::uint8_t>) -> std::expected<void, secrets::RandomError> {
    return std::unexpected(secrets::RandomError{5});
  };
}

bool lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RandomId, PrefixAndTwoLowerHexDigitsPerByte) {
  // The byte 0x0a shows that the high digit comes first and that a leading zero is kept.
  EXPECT_EQ(random_id("job_", 6, fixed(0x0a)), "job_0a0a0a0a0a0a");
  auto job = random_id("job_", 6);
  EXPECT_EQ(job.size(), 16u);
  EXPECT_TRUE(lower_hex(job.substr(4)));
  auto ticket = random_id("tk_", 16);
  // 3 characters of prefix and 2 * 16 digits.
  EXPECT_EQ(ticket.size(), 35u);
  EXPECT_NE(random_id("job_", 6), random_id("job_", 6));
}

TEST(RandomId, FallsBackToADistinctCounterWhenTheSourceFails) {
  auto a = random_id("job_", 10, failing());
  auto b = random_id("job_", 10, failing());
  EXPECT_NE(a, b);
  // Byte i is byte (i mod 8) of the counter, little-endian: the 9th byte
  // repeats the first.
  EXPECT_EQ(a.substr(4, 2), a.substr(4 + 16, 2));
  // Bytes 1 to 7 of the counter, 14 digits from offset 4 + 2. They are zero as long as this
  // process has fallen back fewer than 256 times.
  EXPECT_EQ(a.substr(6, 14), "00000000000000");
}

TEST(RandomCredential, RefusesToFallBack) {
  auto r = random_credential("tk_", 16, failing());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value, 5);
  auto ok = random_credential("tk_", 16);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 35u);
  EXPECT_TRUE(lower_hex(ok->substr(3)));
}

TEST(RandomAlbumId, KindAndTwentySixBase32Characters) {
  auto id = random_album_id("hand");
  ASSERT_TRUE(id);
  // 9 characters of "alb:hand:" and 26 of base32.
  EXPECT_EQ(id->size(), 35u);
  EXPECT_EQ(id->substr(0, 9), "alb:hand:");
  EXPECT_EQ(id->substr(9).find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(*random_album_id("hand"), *id);
  EXPECT_EQ(random_album_id("split", fixed(0)), "alb:split:" + std::string(26, 'a'));
}

TEST(RandomAlbumId, FailsWithTheSourceInsteadOfMakingAnIdOthersCouldMakeToo) {
  for (int i = 0; i < 2; ++i) {
    auto id = random_album_id("hand", failing());
    // The message is evaluated only when the assertion fails, that is when id holds a value, so
    // *id is valid there.
    ASSERT_FALSE(id) << *id;
    EXPECT_EQ(id.error().errno_value, 5);
  }
}

}  // namespace
}  // namespace qor_api::secrets::ids
