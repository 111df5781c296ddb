/*
 * Tests how the received list, a header line followed by records, is brought in line with the
 * index, and which photos a phone is told to recheck. reconcile_list adds the records the index
 * can supply and the list lacks, and returns their number; record_received adds a single one and
 * first makes the list whole if it is missing or a link. The list is read back through a separate
 * ReceivedLog, so the checks see what is on disk. Each test starts with an open library and no
 * list file.
 */
#include <fstream>

#include "library_fixture.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/library/incoming/received_log.hpp"
#include "qor/library/index/reports.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;
namespace rc = qor_library::incoming;
using qor_record::ids::Hash32;

namespace {

class ReceivedListTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
    // The tests start without a list, whatever the open left here; fs::remove accepts that there
    // is none.
    fs::remove(paths.received);
  }

  // The figures follow from n and differ between the two rows: for n = 2 the photo has size 102
  // and its files have 12. The size in a record therefore tells which row it was taken from.
  void add(std::uint8_t n, std::uint8_t status, std::uint8_t source, std::uint8_t capture_source,
           std::vector<std::string> files) {
    write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
      ix::PhotoRow photo = photo_row(n, status);
      photo.source = source;
      photo.capture_source = capture_source;
      photo.size = 100 + n;
      photo.received_ms = 1000 + n;
      photo.source_device = device(n);
      if (auto r = i.upsert_photo(photo); !r) return r;
      for (const auto& f : files) {
        auto row = file_row(f, n);
        row.size = 10 + n;
        if (auto id = i.insert_file(row); !id) return std::unexpected(id.error());
      }
      return {};
    });
  }

  rc::Snapshot read_list() {
    // A second reader on the same file, apart from the library's own; value() throws if the list
    // cannot be read.
    rc::ReceivedLog log(paths.received, family_of(me).family, qor_files::OwnChanges::make(clock));
    return log.snapshot().value();
  }

  // asked counts how often the library wanted to know whether to go on. An error fails the test
  // and is then returned as 0.
  std::uint64_t reconcile(std::optional<rc::Snapshot> snap = std::nullopt) {
    auto r = lib->reconcile_list(snap, [this] {
      ++asked;
      return true;
    });
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r.value_or(0);
  }

  std::optional<Library> lib;
  int asked = 0;
};

TEST_F(ReceivedListTest, ANewerListIsLeftAlone) {
  // There is no file at all, so the state in the snapshot decides and not the disk. The library
  // returns before it asks even once whether to go on.
  EXPECT_EQ(reconcile(rc::Snapshot(rc::State::Newer, {}, 0)), 0u);
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(paths.received));
}

TEST_F(ReceivedListTest, AMissingListOfAnEmptyLibraryGetsItsHeader) {
  EXPECT_EQ(reconcile(), 0u);
  std::ifstream in(paths.received);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  // The one line is the header. The number returned counts records, so it was 0 although the file
  // was written.
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(read_list().state(), rc::State::Found);
}

TEST_F(ReceivedListTest, RecordsComeFromTrackedFilesAndChangeReports) {
  add(1, ix::photo_status::kHere, ix::photo_source::kPhone, 5, {"Anna/a.jpg", "Anna/Phone/a.jpg"});
  add(2, ix::photo_status::kHere, ix::photo_source::kPhone, 1, {"Anna/b.jpg"});
  add(3, ix::photo_status::kMissing, ix::photo_source::kComputer, 5, {"Anna/c.jpg"});
  // The statuses elsewhere and deleted here give no record, while the missing photo above still
  // gives one.
  add(4, ix::photo_status::kElsewhere, ix::photo_source::kPhone, 5, {"Anna/d.jpg"});
  add(5, ix::photo_status::kDeletedHere, ix::photo_source::kPhone, 5, {"Anna/e.jpg"});
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    // A file without a photo row.
    if (auto id = i.insert_file(file_row("Anna/f.jpg", 6)); !id) return std::unexpected(id.error());
    // Only the first report leads to a record: the second has no hash, the third has no path, and
    // the hash of the fourth has no photo row.
    for (auto [hash, path] :
         std::initializer_list<std::pair<std::optional<Hash32>, std::optional<std::string_view>>>{
             {hash_of(2), "Anna/b-old.jpg"},
             {std::nullopt, "Anna/x.jpg"},
             {hash_of(2), std::nullopt},
             {hash_of(6), "Anna/f-old.jpg"}}) {
      if (auto id = i.add_report(ix::report_kind::kContentChanged, hash, path, 1); !id)
        return std::unexpected(id.error());
    }
    return {};
  });

  EXPECT_EQ(reconcile(), 5u);
  struct Want {
    std::string path;
    std::uint8_t hash;
    std::uint64_t size;
    std::uint8_t k;
  };
  // b.jpg has the same source as a.jpg but capture_source 1 in place of 5, and its origin counts
  // as unknown. b-old.jpg has no file row, so its size is the photo's, 100 + 2.
  std::vector<Want> want{{"Anna/a.jpg", 1, 11, rc::kFromPhone},
                         {"Anna/Phone/a.jpg", 1, 11, rc::kFromPhone},
                         {"Anna/b.jpg", 2, 12, rc::kUnknownOrigin},
                         {"Anna/c.jpg", 3, 13, rc::kFromComputer},
                         {"Anna/b-old.jpg", 2, 102, rc::kUnknownOrigin}};
  const auto snap = read_list();
  ASSERT_EQ(snap.records().size(), want.size());
  // Records are found by path, so their order is left open. As the counts are equal and the five
  // paths differ, a doubled or extra record would still be noticed.
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    std::optional<rc::Record> got;
    for (const auto& r : snap.records()) {
      if (r.path == want[i].path) got = r;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->hash, hash_of(want[i].hash));
    EXPECT_EQ(got->size, want[i].size);
    EXPECT_EQ(got->k, want[i].k);
    EXPECT_EQ(got->stored_ms, 1000 + want[i].hash);
    EXPECT_EQ(got->phone, device(want[i].hash));
  }

  // Complete and found: nothing more is written.
  const auto before = fs::last_write_time(paths.received);
  const auto size = fs::file_size(paths.received);
  EXPECT_EQ(reconcile(), 0u);
  EXPECT_EQ(fs::file_size(paths.received), size);
  // The time is compared as well, because writing the same content again would not change the
  // size.
  EXPECT_EQ(fs::last_write_time(paths.received), before);
}

TEST_F(ReceivedListTest, StoppingAtOnceWritesNothing) {
  add(1, ix::photo_status::kHere, ix::photo_source::kPhone, 5, {"Anna/a.jpg"});
  // Being stopped is not an error: the result is 0, and not even the header is written.
  auto r = lib->reconcile_list(std::nullopt, [] { return false; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(fs::exists(paths.received));
}

TEST_F(ReceivedListTest, ARecordGoesInWhateverStandsInTheListsPlace) {
  add(1, ix::photo_status::kHere, ix::photo_source::kPhone, 5, {"Anna/a.jpg"});
  // Hash 9 has no photo row, so the index cannot supply this record; where new.jpg is listed,
  // record_received put it there.
  rc::Record record;
  record.path = "Anna/new.jpg";
  record.hash = hash_of(9);
  record.size = 9;

  // A folder: the store goes on, the list cannot be written.
  fs::create_directories(paths.received);
  lib->record_received(record);
  EXPECT_TRUE(fs::is_directory(paths.received));
  // fs::remove throws on a folder that is not empty, so this also shows that nothing was put
  // inside.
  fs::remove(paths.received);

  // A link: the list is made whole before the record goes in.
  const fs::path target = dir.path() / "elsewhere.jsonl";
  qor_testkit::write_file(target, "");
  fs::create_symlink(target, paths.received);
  lib->record_received(record);
  const auto listed_paths = [&] {
    std::vector<std::string> out;
    const auto snap = read_list();
    for (const auto& r : snap.records()) out.push_back(r.path);
    return out;
  };
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"Anna/a.jpg", "Anna/new.jpg"}));

  // Missing: the same.
  fs::remove(paths.received);
  lib->record_received(record);
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"Anna/a.jpg", "Anna/new.jpg"}));
}

TEST_F(ReceivedListTest, RecheckListsFollowThePhoneAndTheGuard) {
  add(1, ix::photo_status::kMissing, ix::photo_source::kPhone, 5, {});
  add(2, ix::photo_status::kMissing, ix::photo_source::kPhone, 5, {});
  add(3, ix::photo_status::kHere, ix::photo_source::kPhone, 5, {});
  add(4, ix::photo_status::kHere, ix::photo_source::kPhone, 5, {});
  // Deleted here: one from phone 3, one from phone 4.
  ASSERT_EQ(lib->delete_here(std::vector<Hash32>{hash_of(3), hash_of(4)}, false)->deleted.size(),
            2u);

  // Photos 1 and 2 are both missing but came from different devices, and a phone is told only of
  // its own.
  auto lists = lib->recheck_lists(device(1));
  ASSERT_TRUE(lists.has_value()) << lists.error().debug();
  EXPECT_EQ(lists->missing, (std::vector<Hash32>{hash_of(1)}));
  EXPECT_TRUE(lists->deleted.empty());
  lists = lib->recheck_lists(device(3));
  EXPECT_TRUE(lists->missing.empty());
  EXPECT_EQ(lists->deleted, (std::vector<Hash32>{hash_of(3)}));

  // 20 changes are enough to bring the pause on, which is asserted first so that the empty list
  // below has a known cause. During the pause missing photos are held back, but deleted ones are
  // still told.
  ASSERT_TRUE(lib->note_changes(20, {}).has_value());
  ASSERT_TRUE(lib->mass_change_paused());
  lists = lib->recheck_lists(device(1));
  EXPECT_TRUE(lists->missing.empty());
  lists = lib->recheck_lists(device(3));
  EXPECT_EQ(lists->deleted, (std::vector<Hash32>{hash_of(3)}));
}

}  // namespace
