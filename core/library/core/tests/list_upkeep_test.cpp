/*
 * Checks the upkeep of two lists on disk, what was received and what was deleted here, and the
 * splitting of recheck hashes into messages. The shared fixture creates an index, marks its
 * rebuild finished, lets a subclass add rows and waits until the library has closed. A test then
 * opens it in the background or the foreground and compares the list file with those rows.
 * Background tests move a test clock and find threads by name, so the order of page request, clock
 * step and handle release decides what they prove.
 */
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>

#include "library_fixture.hpp"
#include "qor/library/incoming/received_log.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/testkit/threads.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;
namespace rc = qor_library::incoming;
using qor_record::ids::Hash32;
using qor_testkit::eventually;
using qor_testkit::threads_named;

namespace list_upkeep_test {
namespace {

// The tests count finished repairs by this log text. A run that adds nothing logs it too, with
// "added" at "0".
constexpr std::string_view kRepaired = "list of what was received made whole (after the start)";
const std::string kListThread = "qor-index-list";

// A library whose index exists and is not being rebuilt, closed again, so
// that each test opens it the way it needs.
class UpkeepTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Declared outside the block because the wait below needs it after every full handle is gone;
    // a weak handle does not keep the library open.
    WeakLibrary closing;
    {
      auto opened = open();
      ASSERT_TRUE(opened.has_value()) << opened.error().debug();
      // A newly created index counts as being rebuilt on later opens too, until this value is "0".
      write_rows(opened->library,
                 [](ix::Index& i) { return i.set_meta("rebuild_unfinished", "0"); });
      fill(opened->library);
      closing = opened->library.downgrade();
    }
    // The preview clean-up this open started may hold the library a moment
    // after the last handle goes; each test opens it again, and would find
    // its folder still locked.
    ASSERT_TRUE(eventually([&] { return closing.is_closed(); }));
  }

  // Runs while the setup's library is still open, so a subclass can write rows through it; without
  // an override the index stays without rows.
  virtual void fill(const Library&) {}

  // The third argument selects the background open. A failed open is reported by EXPECT, since
  // ASSERT cannot be used in a function that returns a value; value() then throws and ends the
  // test.
  Library open_background() {
    auto opened = Library::open_with(config(), {}, true);
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return std::move(opened.value().library);
  }

  Library open_foreground() {
    auto opened = open();
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return std::move(opened.value().library);
  }

  // Reads the list from disk through a log of its own, so it also works once the library is closed
  // and shows what was really written.
  std::vector<rc::Record> list_records() {
    rc::ReceivedLog log(paths.received, family_of(me).family, qor_files::OwnChanges::make(clock));
    return log.snapshot().value().records();
  }

  // Lets the gate's bounded waits run out a few times on the test clock.
  void let_waits_run_out() {
    // Four steps of two seconds: 8 seconds pass on the test clock.
    for (int i = 0; i < 4; ++i) clock->advance(std::chrono::seconds(2));
  }
};

// Four file rows face three photo rows: hashes 1 to 3 have both, hash 4 has a file only. A repair
// must therefore add exactly three records, whatever state the files are in.
class ListRepairTest : public UpkeepTest {
 protected:
  void fill(const Library& lib) override {
    write_rows(lib, [&](ix::Index& i) -> ix::Result<void> {
      for (std::uint8_t n : {1, 2, 3}) {
        auto photo = photo_row(n);
        // A list record must carry this person and device over, which the repair test checks for
        // each path.
        photo.person = person_of(7);
        photo.source_device = device(9);
        photo.received_ms = 5000 + n;
        if (auto r = i.upsert_photo(photo); !r) return r;
      }
      insert(i, file_row("Alice/a.jpg", 1));
      insert(i, file_row("Alice/b.jpg", 2, ix::file_area::kPersonFolder, ix::file_state::kGone));
      insert(i, file_row("Alice/c.jpg", 3, ix::file_area::kPersonFolder, ix::file_state::kMissing));
      // No photo row for this one.
      insert(i, file_row("Alice/d.jpg", 4));
      return {};
    });
  }
};

// Without a page request the repair must not begin, however much time passes.
TEST_F(ListRepairTest, NoPageNoRepairAndTheThreadEndsWithTheLibrary) {
  std::optional<Library> lib = open_background();
  // The thread must be running before the clock moves; otherwise the time could pass before it
  // starts to wait, and its staying idle would prove nothing.
  ASSERT_TRUE(eventually([] { return threads_named(kListThread) == 1; }));
  let_waits_run_out();
  // The preview clean-up's bounded wait ran out too; it holds the library
  // while it works.
  ASSERT_TRUE(eventually([&] {
    // Moved again on each try, because a single step could come before the clean-up begins its
    // wait.
    clock->advance(std::chrono::seconds(2));
    return threads_named("qor-index-clean") == 0;
  }));
  ASSERT_EQ(threads_named(kListThread), 1u);
  WeakLibrary weak = lib->downgrade();
  // With the clean-up thread gone this is the last handle, so the closed state can be checked
  // right away, without eventually.
  lib.reset();
  // The waiting thread holds no handle: the library closes at once.
  EXPECT_TRUE(weak.is_closed());
  EXPECT_TRUE(eventually([] { return threads_named(kListThread) == 0; }));
  EXPECT_TRUE(logged(kRepaired).empty());
  EXPECT_TRUE(list_records().empty());
}

TEST_F(ListRepairTest, RunsOnceAfterTheFirstPageAndAddsWhatTheListLacks) {
  {
    Library lib = open_background();
    let_waits_run_out();
    EXPECT_TRUE(logged(kRepaired).empty());
    // Asking for a page is what lets the waiting thread start its repair.
    ASSERT_TRUE(lib.photos({}).has_value());
    ASSERT_TRUE(eventually([] { return !logged(kRepaired).empty(); }));
    ASSERT_TRUE(eventually([] { return threads_named(kListThread) == 0; }));
    // The flag can be taken once, and the repair has already taken it.
    EXPECT_FALSE(lib.take_list_repair());
  }
  auto records = list_records();
  std::vector<std::string> listed;
  for (const auto& r : records) {
    listed.push_back(r.path);
    EXPECT_EQ(r.phone, device(9)) << r.path;
    EXPECT_EQ(r.person, person_of(7)) << r.path;
  }
  // Gone and missing files are still added; a file without a photo is not.
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("Alice/a.jpg", "Alice/b.jpg", "Alice/c.jpg"));
  ASSERT_EQ(logged(kRepaired).size(), 1u);
  EXPECT_EQ(logged(kRepaired)[0].fields.at("added"), "3");

  // A second start finds nothing to add.
  {
    Library lib = open_background();
    ASSERT_TRUE(lib.photos({}).has_value());
    // Log entries from both opens pile up within the test, so the second run is entry 1 of 2.
    ASSERT_TRUE(eventually([] { return logged(kRepaired).size() == 2; }));
  }
  EXPECT_EQ(logged(kRepaired)[1].fields.at("added"), "0");
  EXPECT_EQ(list_records().size(), 3u);
}

TEST_F(ListRepairTest, AScanThatTookTheFlagFirstLeavesTheThreadNothingToDo) {
  Library lib = open_background();
  ASSERT_TRUE(eventually([] { return threads_named(kListThread) == 1; }));
  {
    // Plays the part of the scan by taking the flag under the maintenance lock. The lock ends with
    // this block, before the page request that wakes the thread.
    auto maintenance = lib.lock_maintenance();
    EXPECT_TRUE(lib.take_list_repair());
  }
  ASSERT_TRUE(lib.photos({}).has_value());
  ASSERT_TRUE(eventually([] { return threads_named(kListThread) == 0; }));
  EXPECT_TRUE(logged(kRepaired).empty());
  EXPECT_TRUE(list_records().empty());
}

// The foreground repair is complete when open returns, so nothing here has to wait.
TEST_F(ListRepairTest, AForegroundOpenRepairsAtOnceAndStartsNoThread) {
  Library lib = open_foreground();
  EXPECT_EQ(list_records().size(), 3u);
  EXPECT_FALSE(lib.take_list_repair());
  EXPECT_EQ(threads_named(kListThread), 0u);
  EXPECT_EQ(lib.received_list_failures(), 0u);
}

// Message i takes slice i of both lists, and n limits each list by itself: 25000 missing and 3
// deleted by 10000 give 10000+3, 10000+0 and 5000+0. Two empty lists still give one empty message,
// and n = 0 works like 1.
TEST(RecheckMessages, SplitsBothListsIntoMessagesOfAtMostN) {
  auto hashes = [](std::size_t n) {
    std::vector<Hash32> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Three bytes of the index keep all hashes distinct: entry 24999 becomes 00 61 A7, while a
      // single byte would repeat after 256 entries and hide a wrong order.
      out[i].bytes[0] = static_cast<std::uint8_t>(i >> 16);
      out[i].bytes[1] = static_cast<std::uint8_t>(i >> 8);
      out[i].bytes[2] = static_cast<std::uint8_t>(i);
    }
    return out;
  };
  struct Case {
    std::size_t missing, deleted, n;
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
  };
  const std::vector<Case> cases = {
      {25000, 3, 10000, {{10000, 3}, {10000, 0}, {5000, 0}}},
      {3, 25000, 10000, {{3, 10000}, {0, 10000}, {0, 5000}}},
      {0, 0, 10000, {{0, 0}}},
      {2, 1, 0, {{1, 1}, {1, 0}}},
      {4, 4, 2, {{2, 2}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.missing << "+" << c.deleted << " by " << c.n);
    const RecheckLists lists{hashes(c.missing), hashes(c.deleted)};
    const auto messages = lists.messages(c.n);
    ASSERT_EQ(messages.size(), c.sizes.size());
    std::vector<Hash32> missing, deleted;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].missing.size(), c.sizes[i].first) << i;
      EXPECT_EQ(messages[i].deleted.size(), c.sizes[i].second) << i;
      // True for all but the last message, so a receiver knows when the lists are complete.
      EXPECT_EQ(messages[i].more, i + 1 < messages.size()) << i;
      missing.insert(missing.end(), messages[i].missing.begin(), messages[i].missing.end());
      deleted.insert(deleted.end(), messages[i].deleted.begin(), messages[i].deleted.end());
    }
    // Every entry once, in order.
    EXPECT_EQ(missing, lists.missing);
    EXPECT_EQ(deleted, lists.deleted);
  }
}

class DeletedHereTest : public UpkeepTest {
 protected:
  void fill(const Library& lib) override {
    write_rows(lib, [&](ix::Index& i) -> ix::Result<void> {
      // Photo 5 was deleted here and its file put back; 6 stays deleted.
      if (auto r = i.upsert_photo(photo_row(5)); !r) return r;
      if (auto r = i.upsert_photo(photo_row(6, ix::photo_status::kDeletedHere)); !r) return r;
      insert(i, file_row("Alice/e.jpg", 5));
      return {};
    });
    // The file is put on disk as well, so that folder and index agree about photo 5.
    fs::create_directories(library / "Alice");
    qor_testkit::write_file(library / "Alice/e.jpg", "back");
  }

  // Writes the list file directly, so call it before the library is opened. The entries share one
  // path and differ by hash alone.
  void list_as_deleted(std::initializer_list<std::uint8_t> photos) {
    qor_library::qordir::DeletedHere list;
    for (auto n : photos) list.insert(hash_of(n), {10, "Alice/x.jpg", 1, std::nullopt});
    ASSERT_TRUE(list.save(paths.deleted_here, sfs).has_value());
  }

  std::vector<Hash32> listed() {
    std::vector<Hash32> out;
    const auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
    for (const auto& [hash, photo] : list.records()) out.push_back(hash);
    return out;
  }
};

TEST_F(DeletedHereTest, APhotoWhoseFileIsBackLeavesTheListAtOpen) {
  list_as_deleted({5, 6});
  Library lib = open_foreground();
  EXPECT_EQ(listed(), std::vector<Hash32>{hash_of(6)});
}

TEST_F(DeletedHereTest, WithNothingBackTheFileIsNotRewritten) {
  list_as_deleted({6});
  const auto before = fs::last_write_time(paths.deleted_here);
  // Aged by an hour so that a rewrite shows even where file times are coarse. The time is then
  // read back, as the file system may round what was set.
  fs::last_write_time(paths.deleted_here, before - std::chrono::hours(1));
  const auto aged = fs::last_write_time(paths.deleted_here);
  Library lib = open_foreground();
  // Open has already made this check once; the direct call shows that repeating it leaves the file
  // alone too.
  ASSERT_TRUE(lib.drop_listed_photos_that_are_here().has_value());
  EXPECT_EQ(fs::last_write_time(paths.deleted_here), aged);
  EXPECT_EQ(listed(), std::vector<Hash32>{hash_of(6)});
}

}  // namespace
}  // namespace list_upkeep_test
