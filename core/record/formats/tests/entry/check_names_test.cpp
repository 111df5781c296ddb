// A check named by what it checks still shows as its number.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qor/record/formats/entry.hpp"

namespace {

using qor_record::entry::Check;

// Both ways to text are checked, to_string and the fmt formatter, so neither can drift from the
// other. The numbers skip S3 and S9, which are checked below under their plain names.
TEST(CheckNames, EachNamedCheckShowsItsNumber) {
  const std::pair<Check, const char*> cases[] = {
      {Check::too_large, "S1"},    {Check::malformed, "S2"},  {Check::other_family, "S4"},
      {Check::other_author, "S5"}, {Check::wrong_seq, "S6"},  {Check::wrong_prev, "S7"},
      {Check::clock, "S8"},        {Check::signature, "S10"},
  };
  for (const auto& [check, shown] : cases) {
    EXPECT_EQ(qor_record::entry::to_string(check), shown);
    EXPECT_EQ(fmt::format("{}", check), shown);
  }
  EXPECT_EQ(qor_record::entry::to_string(Check::S3), "S3");
  EXPECT_EQ(qor_record::entry::to_string(Check::S9), "S9");
}

}  // namespace
