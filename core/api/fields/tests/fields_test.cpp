// The request field checks and the API errors of refused appends.
#include <gtest/gtest.h>

#include "qor/api/fields/fields.hpp"

namespace qor_api::fields {
namespace {

using nlohmann::json;

// Reads the first entry of the "fields" array, so it suits errors built from a list of fields. The
// details of refuse_folder hold an object under that key and are compared whole instead.
std::string reason_of(const ApiError& e) {
  return (*e.details())["fields"][0]["problem"].get<std::string>();
}
std::string field_of(const ApiError& e) {
  return (*e.details())["fields"][0]["field"].get<std::string>();
}

// Repeats whole strings, so a character of several bytes stays intact; a count of 0 gives "".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A missing list, a wrong count and a bad item have different reasons, but each names the field
// "hashes".
TEST(Checks, Hashes) {
  const std::string good = repeat("ab", 32);
  struct Case {
    json body;
    std::string reason;
  };
  // The body must be an object whose "hashes" is an array; anything else is "required". The count
  // is judged before the items, and one bad item refuses the whole list: 63 digits, letters
  // outside hex, or a number after a good hash.
  std::vector<Case> cases{
      {json::object(), "required"},
      {json{{"hashes", "x"}}, "required"},
      {json::array({good}), "required"},
      {json{{"hashes", json::array()}}, "out_of_range"},
      {json{{"hashes", json(std::vector<std::string>(10'001, good))}}, "out_of_range"},
      {json{{"hashes", {good, 7}}}, "not_allowed_characters"},
      {json{{"hashes", {good.substr(1)}}}, "not_allowed_characters"},
      {json{{"hashes", {repeat("zz", 32)}}}, "not_allowed_characters"},
  };
  for (const auto& c : cases) {
    auto r = hashes_field(c.body);
    ASSERT_FALSE(r) << c.body.dump().substr(0, 80);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().code(), "validation_failed");
    EXPECT_EQ(r.error().message(), "hashes");
    EXPECT_EQ(reason_of(r.error()), c.reason) << c.body.dump().substr(0, 80);
  }
  // `other` sorts before `good` and is also sent first; the result keeps both entries, with the
  // first in its place.
  const std::string other = repeat("0f", 32);
  auto ok = hashes_field(json{{"hashes", {other, good}}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].text(), other);
  // Exactly 10,000 entries pass, and equal hashes are not merged or refused.
  auto most = hashes_field(json{{"hashes", json(std::vector<std::string>(10'000, good))}});
  EXPECT_TRUE(most);
}

TEST(Checks, Names) {
  const std::string forty = repeat("é", 39) + "x";  // 40 scalars, 79 bytes
  // Each of these is one scalar of four bytes, so the name fails at 41 scalars, whatever its byte
  // count.
  const std::string forty_one = repeat("😀", 41);
  EXPECT_TRUE(validate_names(forty, "Ann"));
  // Spaces around a name do not make it blank, but they count towards the 40: " The Family " is
  // 12.
  EXPECT_TRUE(validate_names(" The Family ", repeat("a", 40)));
  struct Case {
    std::string family, you, field;
  };
  // Blank and too long share the reason "required". In the last case both names are bad, and the
  // family name is the one reported.
  for (const auto& c : std::vector<Case>{{forty_one, "Ann", "family_name"},
                                         {"   ", "Ann", "family_name"},
                                         {"", "Ann", "family_name"},
                                         {"Fam", "\t ", "your_name"},
                                         {"Fam", repeat("b", 41), "your_name"},
                                         {"  ", repeat("b", 41), "family_name"}}) {
    auto r = validate_names(c.family, c.you);
    ASSERT_FALSE(r) << c.family << "/" << c.you;
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), c.field);
    EXPECT_EQ(field_of(r.error()), c.field);
    EXPECT_EQ(reason_of(r.error()), "required");
  }
}

TEST(Checks, RefusedFolder) {
  // A null "refused" means that the folder passed, and a check that is not an object is treated
  // the same way.
  EXPECT_FALSE(refuse_folder(json{{"refused", nullptr}}));
  EXPECT_FALSE(refuse_folder(json::array()));
  auto e = refuse_folder(json{{"refused", "not_writable"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status(), 422);
  EXPECT_EQ(e->message(), "folder");
  EXPECT_EQ(*e->details(), (json{{"reason", "not_writable"}, {"fields", {{"folder", "refused"}}}}));
}

// The system's own limits are the edges: a name of 255 bytes and a path
// of 4095 bytes (PATH_MAX less its ending NUL) pass, one byte more does not.
TEST(Checks, UnusablePaths) {
  const std::string name255(255, 'n');
  // Each round adds 100 bytes, so 41 rounds give 4,100, cut to 4,095. The last name then has 94
  // bytes, so adding one more byte breaks the path limit and not the name limit.
  std::string path4095;
  while (path4095.size() < 4095) path4095 += "/" + std::string(99, 'd');
  path4095.resize(4095);
  struct Case {
    std::string path;
    const char* problem;  // none: the path may be given to the file calls
  };
  // The long names sit in short paths, so the name check alone refuses them, at the end and in the
  // middle. Paths with a NUL give their length explicitly, because a string made from the bare
  // literal would stop at that byte.
  const std::vector<Case> cases{
      {"/home/anna/Family Photos", nullptr},
      {"/" + name255 + "/" + name255, nullptr},
      {path4095, nullptr},
      {"/" + name255 + "n", "too_long"},
      {"/a/" + name255 + "n/b", "too_long"},
      {path4095 + "d", "too_long"},
      {std::string("/home/anna\0/x", 13), "not_allowed_characters"},
      {std::string("/home/anna/\0", 12), "not_allowed_characters"},
  };
  for (const auto& c : cases) {
    // The length labels a failing case, as the path itself may hold a NUL or thousands of bytes.
    SCOPED_TRACE(c.path.size());
    const auto refused = unusable_path(c.path, "path");
    if (c.problem == nullptr) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 422);
    EXPECT_EQ(refused->code(), "validation_failed");
    EXPECT_EQ(field_of(*refused), "path");
    EXPECT_EQ(reason_of(*refused), c.problem);
  }
}

// The two refusals that can clear later are 409, with a reason in the details to tell them apart.
// not_member stands for the remaining kinds, which become 500 with the record's own message.
TEST(Checks, AppendRefusals) {
  auto skew = append_error(qor_record::record::AppendError::clock_skewed());
  EXPECT_EQ(skew.status(), 409);
  EXPECT_EQ(*skew.details(), (json{{"reason", "clock_skew"}}));
  auto waits = append_error(qor_record::record::AppendError::own_log_waits());
  EXPECT_EQ(waits.status(), 409);
  EXPECT_EQ(waits.message(), "the own log waits for its lost entries");
  EXPECT_EQ(*waits.details(), (json{{"reason", "own_log_waits"}}));
  auto other = append_error(qor_record::record::AppendError::not_member());
  EXPECT_EQ(other.status(), 500);
  EXPECT_EQ(other.message(), qor_record::record::AppendError::not_member().message());
}

}  // namespace
}  // namespace qor_api::fields
