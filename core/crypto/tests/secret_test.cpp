/*
 * Checks that a moved-from or cleared fixed-size secret compares equal to a default-constructed
 * one, that ct_equal takes both length and content into account, and that the growable buffer
 * keeps its storage until an append no longer fits.
 */
#include <gtest/gtest.h>

#include "qor/crypto/secret.hpp"

using qor_crypto::Secret;
using qor_crypto::SecretBytes;

TEST(Secret, MovedFromSecretIsZeroedAndComparesInConstantTimeForm) {
  std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  Secret<4> a(raw);
  Secret<4> b(std::move(a));
  EXPECT_EQ(b, Secret<4>(raw));
  EXPECT_EQ(a, Secret<4>());  // NOLINT(bugprone-use-after-move): the move must leave zeros
  Secret<4> c;
  c = std::move(b);
  EXPECT_EQ(b, Secret<4>());  // NOLINT(bugprone-use-after-move)
  c.clear();
  EXPECT_EQ(c, Secret<4>());
}

TEST(Secret, CtEqualComparesLengthsAndContents) {
  std::array<std::uint8_t, 3> x{1, 2, 3}, y{1, 2, 4};
  EXPECT_TRUE(qor_crypto::ct_equal(x, x));
  EXPECT_FALSE(qor_crypto::ct_equal(x, y));
  EXPECT_FALSE(qor_crypto::ct_equal(std::span(x).first(2), x));
  EXPECT_TRUE(qor_crypto::ct_equal({}, {}));
}

TEST(SecretBuffer, KeepsItsCapacityAndGrowsOnlyWhenOverfilled) {
  SecretBytes buf(4);
  std::array<std::uint8_t, 3> part{7, 8, 9};
  buf.append(part);
  const std::uint8_t* before = buf.data();
  // Three bytes plus this one exactly fill the capacity of 4, so the storage must not move.
  buf.push_back(10);
  EXPECT_EQ(buf.data(), before);
  EXPECT_EQ(buf.capacity(), 4u);
  buf.append(part);  // past the capacity: moves, still holds everything
  ASSERT_EQ(buf.size(), 7u);
  // Index 3 is the pushed byte and index 6 the last one of the second part, so bytes lost on
  // either side of the growth show here.
  EXPECT_EQ(buf[3], 10);
  EXPECT_EQ(buf[6], 9);
  buf.truncate(2);
  EXPECT_EQ(buf.size(), 2u);
  SecretBytes moved(std::move(buf));
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(buf.size(), 0u);       // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(buf.data(), nullptr);  // NOLINT(bugprone-use-after-move)
}
