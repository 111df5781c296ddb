/*
 * Checks the helpers for paging through photos, which need no library, and then compares the
 * library's photo totals with a count made by the sqlite3 command line on the same index.
 */
#include <cstdio>

#include "library_fixture.hpp"
#include "qor/library/core/pages.hpp"

using namespace library_test;

// No wish gives 100; other values are held between 1 and 500, so 0 becomes 1 and 1000 becomes 500.
TEST(Pages, PageSize) {
  EXPECT_EQ(page_size(std::nullopt), 100u);
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(1), 1u);
  EXPECT_EQ(page_size(500), 500u);
  EXPECT_EQ(page_size(1000), 500u);
}

// The text is the time in decimal, a dash and 64 hex digits. A time before 1970 brings a dash of
// its own, as in "-86400000-abab...", so the first dash is not always the separator. Parsing also
// takes a plus sign and capital digits.
TEST(Pages, CursorRoundTripIncludingBeforeTheEpoch) {
  qor_library::index::PhotoCursor c;
  c.hash.bytes.fill(0xab);
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1'700'000'000'123},
                          std::int64_t{-86'400'000}, std::numeric_limits<std::int64_t>::min()}) {
    c.capture_ms = ms;
    const auto text = cursor_text(c);
    auto back = parse_cursor(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->capture_ms, ms);
    EXPECT_EQ(back->hash, c.hash);
  }
  EXPECT_TRUE(cursor_text(c).starts_with("-9223372036854775808-abab"));
  EXPECT_TRUE(parse_cursor("+5-" + std::string(64, 'A')).has_value());
}

// Each text breaks a rule: no number, two signs, stray characters, a number beyond 64 bits, or a
// hash that is too short, too long or not hex. The last has the right length but a space inside.
TEST(Pages, BadCursorsAreInvalid) {
  const std::string h(64, 'a');
  for (const std::string& bad :
       {std::string("12"), std::string(""), "-" + h, "+-" + h, "--" + h, "1x-" + h, "12 -" + h,
        "+-1-" + h, "99999999999999999999-" + h, std::string("5-"), "5-" + h.substr(1),
        "5-" + h + "a", "5-" + h.substr(2) + "zz",
        "5-" + h.substr(0, 32) + " " + h.substr(32, 31)}) {
    auto r = parse_cursor(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "invalid");
    EXPECT_EQ(r.error().message(), "invalid: cursor");
  }
}

TEST_F(LibraryTest, PhotoTotalsAgreeWithTheSqliteCommandLine) {
  auto r = open();
  ASSERT_TRUE(r.has_value());
  auto& lib = r->library;
  ASSERT_TRUE(lib.with_index([](qor_library::index::Index& ix) {
                   return ix.with_tx([](qor_library::index::Index& tx) -> Result<void> {
                     for (int i = 0; i < 40; ++i) {
                       qor_library::index::PhotoRow row;
                       row.hash.bytes.fill(static_cast<std::uint8_t>(i + 1));
                       row.size = 1000 + static_cast<std::uint64_t>(i) * 37;
                       row.original_name = "p.jpg";
                       // Status 1 falls on i = 0, 3, ... 39, which is 14 of the 40 rows; their
                       // sizes add up to 14000 + 37 * 273 = 24101.
                       row.status = static_cast<std::uint8_t>(1 + i % 3);
                       if (auto w = tx.upsert_photo(row); !w) return w;
                     }
                     return {};
                   });
                 })
                  .has_value());
  auto totals = lib.photo_totals();
  ASSERT_TRUE(totals.has_value()) << totals.error().debug();
  const std::string cmd =
      "sqlite3 -readonly '" + lib.index_path().string() +
      "' 'SELECT COUNT(*) || \" \" || COALESCE(SUM(size), 0) FROM photos WHERE status = 1'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  // fgets keeps the line end, so the expected text has one too.
  EXPECT_EQ(std::string(buf), fmt::format("{} {}\n", totals->count, totals->bytes));
  EXPECT_EQ(totals->count, 14u);
}
