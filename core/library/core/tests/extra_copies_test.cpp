// Extra copies: which copies a photo keeps and which it can do without, and
// the deletion that reads each copy again before it goes.

#include <algorithm>
#include <cstdlib>
#include <set>

#include "qor/testkit/command.hpp"

#include "qor/library/core/extra_copies.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace {

namespace extra = qor_library::core::extra_copies;
using extra::KeepBasis;
using extra::Skip;

// A Trash folder of the test's own; a path named in `refuse` cannot go.
class FolderTrash final : public qor_files::trash::Trash {
 public:
  explicit FolderTrash(fs::path folder) : folder_(std::move(folder)) {}
  std::string describe() const override { return "FolderTrash"; }
  bool available(const fs::path&) const override { return present; }
  std::expected<qor_files::trash::Moved, qor_files::SystemError> move_to_trash(
      const fs::path& path) const override {
    if (path == refuse)
      return std::unexpected(qor_files::SystemError(std::make_error_code(std::errc::io_error)));
    fs::create_directories(folder_);
    const fs::path to = folder_ / std::to_string(moved.size());
    fs::rename(path, to);
    moved.push_back(path);
    return qor_files::trash::Moved{to};
  }
  bool present = true;
  fs::path refuse;
  mutable std::vector<fs::path> moved;

 private:
  fs::path folder_;
};

class ExtraCopiesTest : public StoreTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    trash = std::make_shared<FolderTrash>(dir.path() / "trash");
    auto c = config();
    c.trash = trash;
    lib.emplace(open(std::move(c)).value().library);
  }

  // A photo here with one present copy per (path, area), in that order.
  Hash32 photo_with(const std::vector<std::pair<std::string, std::uint8_t>>& copies,
                    std::uint32_t seed = 1) {
    const std::string bytes = jpeg_bytes(seed);
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    put_photo(photo_row(h, bytes.size(), ix::photo_status::kHere));
    for (const auto& [rel, area] : copies) {
      const fs::path path = library / rel;
      fs::create_directories(path.parent_path());
      qor_testkit::write_file(path, bytes);
      auto row = file_row(h, rel, bytes.size(), ix::file_state::kPresent);
      row.area = area;
      row.mtime_ms = mtime_ms(path);
      ids[rel] = put_file(row);
    }
    return h;
  }
  extra::ExtraCopyItem plan(const Hash32& h) {
    auto items = lib->extra_copy_plans(std::vector{h}).value();
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? extra::ExtraCopyItem{} : items.front();
  }
  std::vector<fs::path> at(std::initializer_list<std::string> rels) {
    std::vector<fs::path> out;
    for (const auto& r : rels) out.push_back(library / r);
    return out;
  }
  extra::ExtraDeleteReport remove(std::vector<Hash32> hashes, const extra::ExpectKeep& keep = {},
                                  bool no_trash_ok = false) {
    auto r = lib->delete_extra_copies(hashes, keep, no_trash_ok,
                                      [&](std::uint64_t n) { progress.push_back(n); });
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().debug());
    return r ? *r : extra::ExtraDeleteReport{};
  }

  static constexpr std::uint8_t kPerson = ix::file_area::kPersonFolder;
  static constexpr std::uint8_t kElsewhere = ix::file_area::kElsewhere;
  static constexpr std::uint8_t kAlbums = ix::file_area::kAlbums;
  std::shared_ptr<FolderTrash> trash;
  std::map<std::string, std::int64_t> ids;
  std::vector<std::uint64_t> progress;
};

TEST_F(ExtraCopiesTest, WhichCopiesStay) {
  const auto one_person =
      photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}, {"y/a.jpg", kElsewhere}}, 1);
  auto p = plan(one_person);
  EXPECT_EQ(p.stays, at({"Anna/a.jpg"}));
  EXPECT_EQ(p.will_delete, at({"x/a.jpg", "y/a.jpg"}));
  EXPECT_EQ(p.keep_basis, KeepBasis::person_folder);
  EXPECT_FALSE(p.skip.has_value());

  const auto two_people = photo_with({{"Anna/b.jpg", kPerson}, {"Ben/b.jpg", kPerson}}, 2);
  EXPECT_EQ(plan(two_people).skip, Skip::nothing_to_delete);
  EXPECT_EQ(plan(two_people).stays.size(), 2u);

  const auto three_outside =
      photo_with({{"q/c.jpg", kElsewhere}, {"r/c.jpg", kElsewhere}, {"s/c.jpg", kElsewhere}}, 3);
  p = plan(three_outside);
  EXPECT_EQ(p.stays, at({"q/c.jpg"}));
  EXPECT_EQ(p.will_delete, at({"r/c.jpg", "s/c.jpg"}));
  EXPECT_EQ(p.keep_basis, KeepBasis::first_seen);
  const auto totals = lib->extra_totals(PhotoQuery{}).value();
  EXPECT_EQ(totals.count, 4u);  // two of each photo above

  const auto with_album = photo_with({{"Anna/d.jpg", kPerson}, {"Albums/Trip/d.jpg", kAlbums}}, 4);
  p = plan(with_album);
  EXPECT_EQ(p.skip, Skip::nothing_to_delete);
  EXPECT_EQ(p.stays, at({"Anna/d.jpg"}));

  const auto gone = photo_with({{"Anna/e.jpg", kPerson}, {"x/e.jpg", kElsewhere}}, 5);
  fs::remove(library / "x/e.jpg");
  p = plan(gone);
  EXPECT_EQ(p.skip, Skip::nothing_to_delete);
  EXPECT_TRUE(p.changed.empty());

  const auto keep_missing = photo_with({{"Anna/f.jpg", kPerson}, {"x/f.jpg", kElsewhere}}, 6);
  fs::remove(library / "Anna/f.jpg");
  EXPECT_EQ(plan(keep_missing).skip, Skip::keep_missing);
  EXPECT_TRUE(plan(keep_missing).will_delete.empty());
}

TEST_F(ExtraCopiesTest, TimesWithinTwoSecondsAreAsRecorded) {
  for (const std::int64_t off : {2000, -2000, 2001, -2001}) {
    SCOPED_TRACE(off);
    const auto h = photo_with({{"Anna/" + std::to_string(off) + ".jpg", kPerson},
                               {"x/" + std::to_string(off) + ".jpg", kElsewhere}},
                              static_cast<std::uint32_t>(100 + off));
    const std::string rel = "x/" + std::to_string(off) + ".jpg";
    auto row = lib->with_index([&](ix::Index& i) { return i.file_by_path(rel); }).value().value();
    row.mtime_ms -= off;
    ASSERT_TRUE(lib->with_index([&](ix::Index& i) { return i.update_file(row); }));
    const auto p = plan(h);
    if (off == 2000 || off == -2000) {
      EXPECT_FALSE(p.skip.has_value());
      EXPECT_EQ(p.will_delete.size(), 1u);
    } else {
      EXPECT_EQ(p.skip, Skip::changed);
      EXPECT_TRUE(p.will_delete.empty());
      EXPECT_EQ(p.changed, at({rel}));
    }
  }
}

TEST_F(ExtraCopiesTest, DeletionChecksWhatThePersonWasShown) {
  const auto a =
      photo_with({{"Anna/a.jpg", kPerson}, {"Ben/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}}, 1);
  const auto b = photo_with({{"Anna/b.jpg", kPerson}, {"x/b.jpg", kElsewhere}}, 2);
  const auto c = photo_with({{"Anna/c.jpg", kPerson}, {"x/c.jpg", kElsewhere}}, 3);
  // c's extra copy is edited at the same size after the review.
  std::string edited = qor_testkit::read_file(library / "x/c.jpg");
  edited[edited.size() / 2] ^= 0x55;
  qor_testkit::write_file(library / "x/c.jpg", edited);

  extra::ExpectKeep keep;
  keep[a] = at({"Ben/a.jpg", "Anna/a.jpg"});  // another order still matches
  keep[b] = at({"Ben/b.jpg"});
  const auto r = remove({a, b, c, a}, keep);
  EXPECT_EQ(r.deleted_files, 1u);
  EXPECT_EQ(r.photos, 1u);
  EXPECT_EQ(r.to_recycle_bin, 1u);
  EXPECT_EQ(r.skipped_keep, std::vector<Hash32>{b});
  EXPECT_EQ(r.skipped_changed, std::vector<Hash32>{c});
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(trash->moved, at({"x/a.jpg"}));
  EXPECT_FALSE(lib->with_index([&](ix::Index& i) { return i.file_by_id(ids["x/a.jpg"]); }).value());
  EXPECT_TRUE(fs::exists(library / "x/b.jpg"));
  EXPECT_EQ(qor_testkit::read_file(library / "x/c.jpg"), edited);
  EXPECT_EQ(logged("delete extra copies: done").size(), 1u);
}

TEST_F(ExtraCopiesTest, PhotosDeletedHereAreNoPhotos) {
  const auto h = photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}}, 1);
  ASSERT_TRUE(lib->with_index(
      [&](ix::Index& i) { return i.set_photo_status(h, ix::photo_status::kDeletedHere); }));
  const auto unknown = qor_record::crypto::blake3_256("nothing");
  const auto summary = lib->extra_copy_summary(std::vector{h, unknown}).value();
  EXPECT_EQ(summary.not_a_photo, (std::vector<Hash32>{h, unknown}));
  EXPECT_TRUE(lib->extra_copy_plans(std::vector{h}).value().empty());
  EXPECT_EQ(remove({h}).not_found, std::vector<Hash32>{h});
  EXPECT_TRUE(fs::exists(library / "x/a.jpg"));
}

TEST_F(ExtraCopiesTest, SummaryCountsRepeatsAgain) {
  const auto a =
      photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}, {"y/a.jpg", kElsewhere}}, 1);
  const auto b = photo_with({{"Anna/b.jpg", kPerson}}, 2);
  const auto c = photo_with({{"Anna/c.jpg", kPerson}, {"x/c.jpg", kElsewhere}}, 3);
  fs::remove(library / "Anna/c.jpg");
  const auto size = photo(a)->size;
  const auto s = lib->extra_copy_summary(std::vector{a, b, c, a}).value();
  EXPECT_EQ(s.usable_photos, 2u);
  EXPECT_EQ(s.total_extra_files, 4u);
  EXPECT_EQ(s.total_extra_bytes, 4 * size);
  EXPECT_EQ(s.nothing_to_delete, std::vector<Hash32>{b});
  EXPECT_EQ(s.skipped_photos, 1u);
  EXPECT_EQ(lib->extra_copy_plans(std::vector{a, a}).value().size(), 2u);
}

TEST_F(ExtraCopiesTest, WithoutATrashNothingGoesUnlessAllowed) {
  trash->present = false;
  const auto a = photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}}, 1);
  const auto b =
      photo_with({{"Anna/b.jpg", kPerson}, {"x/b.jpg", kElsewhere}, {"y/b.jpg", kElsewhere}}, 2);
  auto r = remove({a, b});
  EXPECT_TRUE(r.no_trash);
  EXPECT_EQ(r.no_trash_count, 2u);
  EXPECT_EQ(r.deleted_files, 0u);
  EXPECT_TRUE(progress.empty());
  for (const auto* rel : {"x/a.jpg", "x/b.jpg", "y/b.jpg"}) EXPECT_TRUE(fs::exists(library / rel));

  r = remove({a, b}, {}, true);
  EXPECT_FALSE(r.no_trash);
  EXPECT_EQ(r.deleted_for_good, 3u);
  EXPECT_EQ(r.deleted_files, 3u);
  EXPECT_EQ(r.photos, 2u);
  EXPECT_EQ(r.deleted_by_system, 0u);
  for (const auto* rel : {"x/a.jpg", "x/b.jpg", "y/b.jpg"}) EXPECT_FALSE(fs::exists(library / rel));
  EXPECT_TRUE(trash->moved.empty());
}

TEST_F(ExtraCopiesTest, ACopyThatCannotGoStopsItsPhotoOnly) {
  const auto a = photo_with({{"Anna/a.jpg", kPerson},
                             {"x/a.jpg", kElsewhere},
                             {"y/a.jpg", kElsewhere},
                             {"z/a.jpg", kElsewhere}},
                            1);
  trash->refuse = library / "y/a.jpg";
  const auto r = remove({a});
  EXPECT_EQ(r.skipped_unreadable, std::vector<Hash32>{a});
  EXPECT_EQ(r.photos, 1u);
  EXPECT_EQ(r.deleted_files, 1u);
  EXPECT_FALSE(fs::exists(library / "x/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "y/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "z/a.jpg"));
  EXPECT_TRUE(lib->with_index([&](ix::Index& i) { return i.file_by_id(ids["z/a.jpg"]); }).value());
}

TEST_F(ExtraCopiesTest, AFailedRowDeleteEndsTheRun) {
  const auto a = photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}}, 1);
  const auto b = photo_with({{"Anna/b.jpg", kPerson}, {"x/b.jpg", kElsewhere}}, 2);
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
    return i.conn().exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  auto r = lib->delete_extra_copies(std::vector{a, b}, {}, false, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(library / "x/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "x/b.jpg"));
}

TEST_F(ExtraCopiesTest, AStopBetweenPhotosKeepsWhatWasDone) {
  const auto a = photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}}, 1);
  const auto b = photo_with({{"Anna/b.jpg", kPerson}, {"x/b.jpg", kElsewhere}}, 2);
  int asked = 0;
  auto r = lib->delete_extra_copies(
      std::vector{a, b}, {}, false, [&](std::uint64_t n) { progress.push_back(n); },
      [&] { return ++asked == 1; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(r->deleted_files, 1u);
  EXPECT_EQ(r->photos, 1u);
  EXPECT_EQ(progress, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(fs::exists(library / "x/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "x/b.jpg"));
  EXPECT_FALSE(lib->with_index([&](ix::Index& i) { return i.file_by_id(ids["x/a.jpg"]); }).value());
  EXPECT_TRUE(lib->with_index([&](ix::Index& i) { return i.file_by_id(ids["x/b.jpg"]); }).value());
}

// `gio trash --list` needs a GVfs daemon that the test machines lack; the
// trash-cli tool reads the same freedesktop.org Trash.
TEST_F(ExtraCopiesTest, TheSystemTrashListsEachCopyWithItsPath) {
  if (!qor_testkit::have_tool("/usr/bin/trash-list")) GTEST_SKIP() << "trash-list missing";
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const ScopedDataHome data_home(data);
  lib.reset();
  auto c = config();
  c.trash = qor_files::trash::SystemTrash::shared();
  lib.emplace(open(std::move(c)).value().library);

  const auto a =
      photo_with({{"Anna/a.jpg", kPerson}, {"x/a.jpg", kElsewhere}, {"y/a.jpg", kElsewhere}}, 1);
  const auto r = remove({a});
  EXPECT_EQ(r.to_recycle_bin, 2u);
  EXPECT_EQ(r.deleted_by_system, 0u);
  const auto listed = qor_testkit::run_command("XDG_DATA_HOME='" + data.string() + "' trash-list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const auto* rel : {"x/a.jpg", "y/a.jpg"}) {
    EXPECT_FALSE(fs::exists(library / rel));
    EXPECT_NE(listed.out.find((library / rel).string()), std::string::npos) << listed.out;
  }
}

}  // namespace
