// The plans of the photo list's common pages, asked of the planner with the
// very statements the lists run, and the upgrade of a file from before the
// indexes that serve them.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_library::index {
namespace photo_plans_test {
namespace {

namespace fs = std::filesystem;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;
using test::open_ok;
using test::sqlite3_cli;

constexpr int kPhotos = 2'000;
constexpr std::uint64_t kPage = 100;

PersonId person_of(std::uint8_t n) {
  PersonId p;
  p.bytes.fill(n);
  return p;
}

// Photos every six hours from September 2020 of four persons; every
// twentieth undated, every tenth sharing its capture time with the one
// before it (the hash decides their order), every fifteenth kept
// elsewhere and every fiftieth missing.
void fill(Connection& conn) {
  ASSERT_TRUE(conn.exec(fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO photos (hash, size, person, source_device, source, media, mime, original_name, capture_ms,
  capture_local, capture_offset_min, capture_source, width, height, received_ms, status)
SELECT randomblob(32), 1000 + i,
  CASE i % 4 WHEN 0 THEN x'00000000000000000000000000000000' WHEN 1 THEN x'01010101010101010101010101010101'
    WHEN 2 THEN x'02020202020202020202020202020202' ELSE x'03030303030303030303030303030303' END,
  zeroblob(32), 1, 1, 'image/jpeg', 'IMG_' || i || '.JPG',
  CASE WHEN i % 20 = 0 THEN NULL ELSE (1600000000 + (i - (i % 10 = 0)) * 21600) * 1000 END,
  CASE WHEN i % 20 = 0 THEN NULL
    ELSE strftime('%Y-%m-%dT%H:%M:%S.000', 1600000000 + (i - (i % 10 = 0)) * 21600, 'unixepoch') END,
  0, 1, 4032, 3024, 1700000000000 + i,
  CASE WHEN i % 50 = 0 THEN 3 WHEN i % 15 = 0 THEN 2 ELSE 1 END FROM n;
COMMIT;)sql",
                                    kPhotos))
                  .has_value());
}

// The planner's account of `q`, one line a step.
std::string plan_of(Connection& conn, const BoundQuery& q) {
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + q.sql);
  EXPECT_TRUE(st.has_value()) << q.sql;
  if (!st) return {};
  EXPECT_TRUE(bind_values(*st, q.values).has_value());
  std::string out;
  while (st->step().value_or(false)) out += st->column_text(3) + "\n";
  return out;
}

struct Page {
  const char* what;
  BoundQuery query;
  // What the plan says of the index it walks.
  const char* walks;
};

std::vector<Page> common_pages(Index& index) {
  PhotoFilter none;
  PhotoFilter one_person;
  one_person.persons = {person_of(1)};
  PhotoFilter two_persons;
  two_persons.persons = {person_of(1), person_of(2)};
  PhotoFilter span;
  span.capture_from_ms = 1'610'000'000'000;
  span.capture_to_ms = 1'620'000'000'000;
  // A cursor in the middle of the list, as the next page's request has it.
  auto first = index.list_photos_filtered(none, std::nullopt, 1'000, false, false);
  EXPECT_TRUE(first && first->rows.size() == 1'000);
  const PhotoCursor middle = PhotoCursor::after(first->rows.back());
  auto person_first = index.list_photos_filtered(one_person, std::nullopt, kPage, false, false);
  EXPECT_TRUE(person_first && person_first->rows.size() == kPage);
  const PhotoCursor person_middle = PhotoCursor::after(person_first->rows.back());
  return {
      {"first page", photo_page_query(none, std::nullopt, kPage, false), "INDEX photos_newest"},
      {"a later page", photo_page_query(none, middle, kPage, false), "INDEX photos_newest"},
      {"a Viewer's first page", photo_page_query(none, std::nullopt, kPage, true),
       "INDEX photos_newest"},
      {"a Viewer's later page", photo_page_query(none, middle, kPage, true), "INDEX photos_newest"},
      {"one person", photo_page_query(one_person, std::nullopt, kPage, false),
       "INDEX photos_person_newest"},
      {"one person, a later page", photo_page_query(one_person, person_middle, kPage, false),
       "INDEX photos_person_newest"},
      {"two persons", photo_page_query(two_persons, std::nullopt, kPage, false),
       "INDEX photos_newest"},
      {"a span of capture times", photo_page_query(span, std::nullopt, kPage, false),
       "INDEX photos_newest"},
      {"calendar", calendar_query(none, false), "COVERING INDEX photos_month"},
      {"a Viewer's calendar", calendar_query(none, true), "COVERING INDEX photos_month"},
      {"a person's calendar", calendar_query(one_person, false), "COVERING INDEX photos_month"},
      // Read from an index alone, without the rows.
      {"the totals", photo_totals_query(none, false), "COVERING INDEX"},
      {"a Viewer's totals", photo_totals_query(none, true), "COVERING INDEX"},
      {"a person's totals", photo_totals_query(one_person, false),
       "COVERING INDEX photos_person_newest"},
      {"two persons' totals", photo_totals_query(two_persons, false),
       "COVERING INDEX photos_person_newest"},
  };
}

TEST(PhotoPlans, TheCommonPagesWalkAnIndexInTheirOrderAndSortNothing) {
  qor_testkit::TempDir dir("qor-index");
  auto [index, _] = open_ok(dir.path() / "index.sqlite");
  fill(index.conn());
  ASSERT_TRUE(refresh_statistics(index.conn()).value_or(false));
  for (const Page& p : common_pages(index)) {
    const std::string plan = plan_of(index.conn(), p.query);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << p.what << "\n" << plan;
    EXPECT_NE(plan.find(p.walks), std::string::npos) << p.what << "\n" << plan;
  }
  // An album's page reads its photos by hash.
  const std::string album = sqlite3_cli(
      dir.path() / "index.sqlite",
      fmt::format("EXPLAIN QUERY PLAN SELECT {} FROM photos WHERE hash = x'01'", kPhotoColumns));
  EXPECT_NE(album.find("SEARCH photos USING PRIMARY KEY (hash=?)"), std::string::npos) << album;
}

// Every photo of the filter, in the list's order, a page at a time through
// the cursor.
std::vector<PhotoRow> walked(Index& index, const PhotoFilter& filter, bool elsewhere) {
  std::vector<PhotoRow> out;
  std::optional<PhotoCursor> after;
  for (;;) {
    auto page = index.list_photos_filtered(filter, after, kPage, elsewhere);
    EXPECT_TRUE(page.has_value());
    if (!page) return out;
    out.insert(out.end(), page->rows.begin(), page->rows.end());
    if (page->rows.size() < kPage) return out;
    after = PhotoCursor::after(page->rows.back());
  }
}

// The whole list as one statement on the file as it is.
std::vector<PhotoRow> all_at_once(Connection& conn, const PhotoFilter& filter, bool elsewhere) {
  const BoundQuery q =
      photo_page_query(filter, std::nullopt, std::numeric_limits<std::uint64_t>::max(), elsewhere);
  std::vector<PhotoRow> out;
  auto st = conn.prepare(q.sql);
  EXPECT_TRUE(st.has_value());
  if (!st) return out;
  EXPECT_TRUE(bind_values(*st, q.values).has_value());
  while (st->step().value_or(false)) out.push_back(photo_row(*st).value());
  return out;
}

std::vector<MonthCount> months_of(Connection& conn, const PhotoFilter& filter) {
  const BoundQuery q = calendar_query(filter, false);
  std::vector<MonthCount> out;
  auto st = conn.prepare(q.sql);
  EXPECT_TRUE(st.has_value());
  if (!st) return out;
  EXPECT_TRUE(bind_values(*st, q.values).has_value());
  while (st->step().value_or(false))
    out.push_back({st->column_text(0), static_cast<std::uint64_t>(st->column_i64(1))});
  return out;
}

TEST(PhotoPlans, AFileFromBeforeTheListIndexesGainsThemAndAnswersTheSamePages) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  {
    auto [index, _] = open_ok(path);
    fill(index.conn());
    ASSERT_TRUE(refresh_statistics(index.conn()).value_or(false));
  }
  // The earlier build's file: the same, without the three indexes (and so
  // without statistics of them).
  ASSERT_EQ(sqlite3_cli(path,
                        "DROP INDEX photos_newest; DROP INDEX photos_person_newest; "
                        "DROP INDEX photos_month"),
            "");

  PhotoFilter none;
  PhotoFilter one_person;
  one_person.persons = {person_of(2)};
  std::vector<PhotoRow> before, before_person, before_elsewhere;
  std::vector<MonthCount> months_before;
  {
    auto old = Connection::open(path, kReadFlags);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(configure(*old).has_value());
    const std::string plan = plan_of(*old, photo_page_query(none, std::nullopt, kPage, false));
    ASSERT_NE(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    before = all_at_once(*old, none, false);
    before_person = all_at_once(*old, one_person, false);
    before_elsewhere = all_at_once(*old, none, true);
    months_before = months_of(*old, none);
  }
  ASSERT_GT(before.size(), 1'500u);
  ASSERT_GT(before_elsewhere.size(), before.size());
  ASSERT_GT(months_before.size(), 10u);

  auto [index, report] = open_ok(path);
  EXPECT_FALSE(report.created);
  EXPECT_FALSE(report.moved_aside);
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT name FROM sqlite_master WHERE name IN ('photos_newest', "
                        "'photos_person_newest', 'photos_month') ORDER BY name"),
            "photos_month\nphotos_newest\nphotos_person_newest");
  // The statistics do not measure the new indexes yet: they are made again
  // though the table's size has not moved, and then they do.
  ASSERT_TRUE(refresh_statistics(index.conn()).value_or(false));
  EXPECT_EQ(sqlite3_cli(path,
                        "SELECT COUNT(*) FROM sqlite_stat1 WHERE idx IN ('photos_newest', "
                        "'photos_person_newest', 'photos_month')"),
            "3");
  EXPECT_FALSE(refresh_statistics(index.conn()).value_or(true));
  for (const Page& p : common_pages(index)) {
    const std::string plan = plan_of(index.conn(), p.query);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << p.what << "\n" << plan;
  }

  EXPECT_EQ(walked(index, none, false), before);
  EXPECT_EQ(walked(index, one_person, false), before_person);
  EXPECT_EQ(walked(index, none, true), before_elsewhere);
  EXPECT_EQ(index.calendar_filtered(none, false).value(), months_before);
}

}  // namespace
}  // namespace photo_plans_test
}  // namespace qor_library::index
