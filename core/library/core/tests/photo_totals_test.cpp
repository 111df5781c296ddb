// The totals of the photo list are kept between pages; after any write
// they must still be what a fresh count over the rows gives.

#include <fmt/format.h>

#include <sqlite3.h>

#include <array>
#include <random>

#include "qor/library/core/photo_reads.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

struct Case {
  std::string what;
  PhotoQuery query;
  // The photos it must count, written out for the sqlite count.
  std::string where;
};

std::vector<Case> cases(const qor_record::ids::PersonId& ann) {
  constexpr std::string_view kPresentIn =
      "EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND ";
  std::vector<Case> out;
  out.push_back({"all", {}, "status = 1"});
  PhotoQuery q;
  q.persons = {ann};
  out.push_back({"one person", q, fmt::format("status = 1 AND person = X'{}'", hex(ann.bytes))});
  q = {};
  q.from_ms = 1'700'000'000'000;
  q.to_ms = 1'700'000'050'000;
  out.push_back({"a time span", q,
                 "status = 1 AND COALESCE(capture_ms, 0) BETWEEN 1700000000000 AND 1700000050000"});
  q = {};
  q.folders = {"Sam"};
  out.push_back(
      {"a folder", q, fmt::format("status = 1 AND {}f.rel_path LIKE 'Sam/%')", kPresentIn)});
  q = {};
  q.missing = true;
  out.push_back({"no present copy", q,
                 "status IN (1, 3) AND NOT EXISTS (SELECT 1 FROM files f WHERE f.hash = "
                 "photos.hash AND f.state IN (1, 4))"});
  q = {};
  q.outside = true;
  out.push_back({"outside the person folders", q,
                 fmt::format("status = 1 AND {0}f.area = 6) AND NOT {0}f.area = 1)", kPresentIn)});
  q = {};
  q.duplicates = true;
  out.push_back({"two copies", q,
                 "status = 1 AND (SELECT count(*) FROM files f WHERE f.hash = photos.hash AND "
                 "f.state = 1 AND f.area IN (1, 6)) >= 2"});
  return out;
}

class PhotoTotals : public OpenLibraryTest {
 protected:
  // Counted on a connection of its own, past the library and its writer.
  std::pair<std::int64_t, std::int64_t> counted(const std::string& where) {
    sqlite3* db = nullptr;
    std::pair<std::int64_t, std::int64_t> out{-1, -1};
    std::string why;
    if (sqlite3_open_v2(lib->index_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      // The library's writer may hold the lock for a moment (a checkpoint on a loaded machine);
      // the count waits for it as any reader of the index would.
      sqlite3_busy_timeout(db, 10'000);
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT count(*), COALESCE(SUM(size), 0) FROM photos WHERE " + where;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        out = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
      }
      sqlite3_finalize(st);
    }
    if (out.first < 0) why = db != nullptr ? sqlite3_errmsg(db) : "no connection";
    sqlite3_close(db);
    EXPECT_GE(out.first, 0) << where << ": " << why;
    return out;
  }

  // Every page of every case, each with the totals of a fresh count.
  void check_pages(int step) {
    for (const Case& c : all) {
      SCOPED_TRACE(fmt::format("step {}, {}", step, c.what));
      const auto want = counted(c.where);
      PhotoQuery q = c.query;
      q.limit = 7;
      for (int page = 0; page < 20; ++page) {
        auto got = lib->photos(q);
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        EXPECT_EQ(static_cast<std::int64_t>(got->total), want.first) << "page " << page;
        EXPECT_EQ(static_cast<std::int64_t>(got->total_bytes), want.second) << "page " << page;
        if (!got->next_cursor) break;
        q.cursor = got->next_cursor;
      }
    }
  }

  qor_record::ids::PersonId ann = person_of(3);
  qor_record::ids::PersonId ben = person_of(4);
  std::vector<Case> all = cases(ann);
};

TEST_F(PhotoTotals, EveryPageAfterAnyWriteCountsAsAFreshCount) {
  std::mt19937 rng(66);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::int64_t> file_ids;
  for (int step = 0; step < 150; ++step) {
    const auto h = static_cast<std::uint8_t>(1 + pick(30));
    const int what = pick(7);
    write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
      switch (what) {
        case 0: {  // a photo added or replaced
          ix::PhotoRow row = photo_row(h, static_cast<std::uint8_t>(1 + pick(4)),
                                       1'700'000'000'000 + pick(100) * 1000);
          row.size = static_cast<std::uint64_t>(1 + pick(5000));
          const int who = pick(3);
          if (who == 0) row.person = ann;
          if (who == 1) row.person = ben;
          return i.upsert_photo(row);
        }
        case 1:  // a photo gone from the table
          return i.conn().exec(
              fmt::format("DELETE FROM photos WHERE hash = X'{}'", hex(hash_of(h).bytes)));
        case 2:  // its status changed
          return i.set_photo_status(hash_of(h), static_cast<std::uint8_t>(1 + pick(4)));
        case 3: {  // a copy found
          const bool in_person = pick(2) == 0;
          const std::string rel = fmt::format("{}/{}-{}.jpg", in_person ? "Sam" : "Loose", h, step);
          auto id = i.insert_file(file_row(rel, h, in_person ? 1 : 6));
          if (!id) return std::unexpected(id.error());
          file_ids.push_back(*id);
          return {};
        }
        case 4: {  // a copy gone, changed or back
          if (file_ids.empty()) return {};
          const std::int64_t id =
              file_ids[static_cast<std::size_t>(pick(static_cast<int>(file_ids.size())))];
          return i.conn().exec(fmt::format("UPDATE files SET state = {} WHERE id = {}",
                                           std::array{1, 2, 3, 4}[pick(4)], id));
        }
        case 5:  // an album link, which counts for no total
          return i.insert_album_link({"album-1", hash_of(h), fmt::format("Albums/a/{}.jpg", h)});
        default: return i.delete_album_link("album-1", hash_of(h));
      }
    });
    if (step % 3 == 0 || step > 140) check_pages(step);
  }
}

TEST_F(PhotoTotals, AWriteBetweenTwoPagesOfTheSameQueryIsCounted) {
  write_rows(*lib, [&](ix::Index& i) { return i.upsert_photo(photo_row(1)); });
  PhotoQuery q;
  ASSERT_EQ(lib->photos(q).value().total, 1u);
  ASSERT_EQ(lib->photos(q).value().total, 1u);
  write_rows(*lib, [&](ix::Index& i) { return i.upsert_photo(photo_row(2)); });
  EXPECT_EQ(lib->photos(q).value().total, 2u);
  write_rows(*lib, [&](ix::Index& i) { return i.set_photo_status(hash_of(1), 4); });
  EXPECT_EQ(lib->photos(q).value().total, 1u);
}

}  // namespace
