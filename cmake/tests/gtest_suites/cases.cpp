// Cases for the check of how ctest meets GoogleTest programs: suites that
// skip, pass and fail in every mix, and the parameterised and typed suites
// whose names carry a prefix or an index.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

bool fails() {
  const char* v = std::getenv("QOR_CHECK_FAIL");
  return v != nullptr && std::string(v) == "1";
}

TEST(AllSkip, One) { GTEST_SKIP() << "skipped"; }
TEST(AllSkip, Two) { GTEST_SKIP() << "skipped"; }

TEST(SkipAndPass, Skips) { GTEST_SKIP() << "skipped"; }
TEST(SkipAndPass, Passes) { SUCCEED(); }

TEST(SkipAndFail, Skips) { GTEST_SKIP() << "skipped"; }
TEST(SkipAndFail, FailsWhenAsked) { EXPECT_FALSE(fails()); }

class Param : public testing::TestWithParam<int> {};
TEST_P(Param, Holds) { EXPECT_GE(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Few, Param, testing::Values(1, 2));

template <class T>
class Typed : public testing::Test {};
using Types = testing::Types<int, char>;
TYPED_TEST_SUITE(Typed, Types);
TYPED_TEST(Typed, Holds) { EXPECT_EQ(sizeof(TypeParam) > 0, true); }

}  // namespace
