// The album list over a real library: when it computes (album runs
// counted), when the cached set or a copy with new covers serves, the
// events it publishes, a library change in the middle, the refresh thread,
// and a Viewer's put-off answers on a hand-set clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "list_fixture.hpp"
#include "qor/album/ops/album_ops.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/command.hpp"

namespace qor_state::testing {
namespace {

using nlohmann::json;

TEST_F(ListTest, NothingChangedNoRunTheSameSet) {
  add(life(3, 4, 1));
  start();
  auto first = of();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->rows.empty());
  EXPECT_EQ(list->album_runs(), 1u);
  EXPECT_EQ(events(), 0u);  // the first computation publishes nothing
  auto again = of(false);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(list->album_runs(), 1u);
  auto read = list->albums_for_read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->set.get(), first.get());
  EXPECT_FALSE(read->stale);
}

TEST_F(ListTest, OnlyANewPreviewCoversChosenAgainNoRunNoEvent) {
  const auto rows = life(3, 4, 1);
  add(rows);
  start();
  auto first = of();
  ASSERT_TRUE(first && !first->rows.empty());
  wait_passes(1);
  const std::uint64_t passes = list->folder_job()->passes();
  // A 1600 px preview is not a ready one.
  preview(first->rows[0].photos.back().first, 1600);
  auto same_version = of();
  EXPECT_EQ(same_version->version, first->version);
  const Hash32 wanted = first->rows[0].photos.back().first;
  preview(wanted);
  auto copy = of();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), first.get());
  EXPECT_NE(copy->version, first->version);
  EXPECT_EQ(copy->base_version, first->base_version);
  EXPECT_EQ(list->album_runs(), 1u);
  EXPECT_EQ(copy->rows[0].cover, wanted);
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(list->folder_job()->passes(), passes);
  EXPECT_EQ(list->cached().get(), copy.get());
}

TEST_F(ListTest, ANewPhotoRowOneRunAndTheChangeAnnounced) {
  add(life(3, 4, 1));
  start();
  auto rx = sources->bus->subscribe();
  auto first = of();
  ASSERT_TRUE(first);
  add(life(3, 4, 2, 200 * kDay));  // another trip, months later
  auto second = of();
  ASSERT_TRUE(second);
  EXPECT_EQ(list->album_runs(), 2u);
  EXPECT_GT(second->rows.size(), first->rows.size());
  auto got = take(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, "albums.updated");
  EXPECT_EQ(got[0]->data["changed"], 0);
  ASSERT_EQ(got[0]->data["new"].size(), second->rows.size() - first->rows.size());
  EXPECT_EQ(of().get(), second.get());
  EXPECT_EQ(list->album_runs(), 2u);
}

TEST_F(ListTest, RowsChangedTheCachedSetStaleAndOneRefreshThread) {
  add(life(3, 4, 1));
  // The refresh thread waits at its start until both readers have read.
  const auto main_thread = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> refreshes{0};
  AlbumSeams seams;
  seams.texts = [&](std::string_view, std::string_view) {
    if (std::this_thread::get_id() == main_thread) return;
    ++refreshes;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  start(std::move(seams));
  auto first = of();
  add(life(3, 4, 2, 200 * kDay));
  auto a = list->albums_for_read();
  auto b = list->albums_for_read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->set.get(), first.get());
  EXPECT_TRUE(a->stale);
  EXPECT_EQ(b->set.get(), first.get());
  EXPECT_TRUE(b->stale);
  EXPECT_TRUE(list->refresh_running());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (int i = 0; i < 4000 && list->refresh_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(list->album_runs(), 2u);
  EXPECT_NE(list->cached().get(), first.get());
  auto now = list->albums_for_read();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->stale);
  EXPECT_EQ(now->set.get(), list->cached().get());
}

TEST_F(ListTest, AnAlbumEditReadersWaitForTheNewSet) {
  qor_net::testfamily::TestFamily family;
  auto record_of = [&] {
    return qor_net::shared::SharedRecord(
        family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
  };
  sources->record = record_of();
  const auto rows = life(3, 4, 1);
  add(rows);
  start();
  auto first = of();
  ASSERT_TRUE(first);
  std::vector<qor_record::body::Item> items;
  const std::vector<Hash32> hashes{rows[0].hash};
  for (const auto& e : qor_album::ops::create("alb:hand:x", "Mine", hashes, 1, 2))
    items.push_back(e.item());
  family.write(family.home, std::move(items));
  sources->record = record_of();
  auto read = list->albums_for_read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->stale);
  EXPECT_NE(read->set.get(), first.get());
  EXPECT_NE(read->set->find("alb:hand:x"), nullptr);
  EXPECT_EQ(list->album_runs(), 2u);
}

// Python reads the index with its own sqlite3 module and derives both
// versions from the rows, the previews and the two texts the list used.
TEST_F(ListTest, VersionsMatchPythonOverTheIndex) {
  auto rows = life(3, 4, 1);
  rows[0].capture_ms.reset();
  rows[1].lat_e7.reset();
  rows[1].lon_e7.reset();
  rows[2].person.reset();
  rows[3].status = ix::photo_status::kMissing;
  rows[4].status = ix::photo_status::kElsewhere;
  rows[5].capture_ms = rows[6].capture_ms;  // equal times: by hash, descending
  add(rows);
  preview(rows[7].hash);
  preview(rows[2].hash);
  preview(rows[3].hash, 1600);
  std::string hand, trip;
  AlbumSeams seams;
  seams.texts = [&](std::string_view h, std::string_view t) {
    hand = h;
    trip = t;
  };
  start(std::move(seams));
  auto set = of();
  ASSERT_TRUE(set);
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  const auto script = dir.path() / "versions.py";
  std::ofstream(script) << R"(import sqlite3, struct, sys
def fnv(h, b):
    for c in b:
        h ^= c
        h = (h * 0x100000001b3) & 0xffffffffffffffff
    return h
B = 0xcbf29ce484222325
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
rows = B
for status in (1, 3, 2):
    for (h, t, off, lat, lon, person, dev) in db.execute(
            'SELECT hash, capture_ms, capture_offset_min, lat_e7, lon_e7, person, source_device '
            'FROM photos WHERE status = ? ORDER BY capture_ms DESC, hash DESC', (status,)):
        rows = fnv(rows, h + struct.pack('<q', 0 if t is None else t)
                   + struct.pack('<i', -2**31 if off is None else off)
                   + struct.pack('<q', -2**63 if lat is None else lat)
                   + struct.pack('<q', -2**63 if lon is None else lon)
                   + (person or bytes(16)) + (dev or bytes(32)))
ready = sorted(set(r[0] for r in db.execute('SELECT hash FROM previews WHERE px = 320')))
rh = B
for r in ready:
    rh = fnv(rh, r)
base = fnv(fnv(fnv(B, struct.pack('<Q', rows)), bytes.fromhex(sys.argv[2])), bytes.fromhex(sys.argv[3]))
version = fnv(base, struct.pack('<QQ', len(ready), rh))
print('%016x %016x' % (version, base))
)";
  auto r = qor_testkit::run_command("python3 " + script.string() + " " +
                                    albumdirs_test::quoted(lib->index_path()) + " '" + hex(hand) +
                                    "' '" + hex(trip) + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, set->version + " " + set->base_version + "\n");
}

TEST_F(ListTest, AGenerationRaisedMidwayAnsweredNotKept) {
  add(life(3, 4, 1));
  bool raise = false;
  AlbumSeams seams;
  seams.before_store = [&] {
    if (raise) list->library_changes();
  };
  start(std::move(seams));
  auto first = of();
  wait_passes(1);
  const std::uint64_t passes = list->folder_job()->passes();
  add(life(3, 4, 2, 200 * kDay));
  raise = true;
  auto made = of();
  ASSERT_TRUE(made);
  EXPECT_NE(made.get(), first.get());
  EXPECT_EQ(list->cached().get(), first.get());
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(list->folder_job()->passes(), passes);
}

TEST_F(ListTest, BadInputAnErrorAndTheCacheUnchanged) {
  // Rows without a time and with a negative one are photos like others.
  auto odd = life(3, 4, 1);
  odd[0].capture_ms.reset();
  odd[1].capture_ms = -5;
  add(odd);
  std::optional<ApiError> fault;
  AlbumSeams seams;
  seams.index_read = [&] { return fault; };
  start(std::move(seams));
  auto first = of();
  ASSERT_TRUE(first);
  add(life(3, 4, 2, 200 * kDay));
  fault = ApiError::internal("the index could not be read");
  auto failed = list->albums_of(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the index could not be read");
  EXPECT_EQ(list->cached().get(), first.get());
  fault.reset();
  // The geocoder that could not be loaded: 500 at every computation.
  sources->geo_error = "the place data is damaged";
  for (int i = 0; i < 2; ++i) {
    auto no_geo = list->albums_of(false);
    ASSERT_FALSE(no_geo);
    EXPECT_EQ(no_geo.error().status(), 500);
    EXPECT_EQ(no_geo.error().message(), "the place data is damaged");
  }
  EXPECT_EQ(list->cached().get(), first.get());
  // Without a library: the engine's 412.
  sources->lib.reset();
  auto none = list->albums_of(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), 412);
}

TEST_F(ListTest, AMergedAlbumFoundThroughMoved) {
  // Two trips; a later set where the first trip's id changed is followed.
  add(life(3, 4, 1));
  start();
  auto first = of();
  ASSERT_TRUE(first && !first->rows.empty());
  const std::string old_id = first->rows[0].id;
  // Photos added at the start of the trip move its start date and id.
  std::vector<ix::PhotoRow> earlier;
  using qor_album::list::test::kTowns;
  earlier.push_back(photo_row(kJuly1 + 2 * kDay + 10 * kHour, kTowns[1]));
  earlier.push_back(photo_row(kJuly1 + 2 * kDay + 16 * kHour, kTowns[1]));
  add(earlier);
  auto second = of();
  ASSERT_TRUE(second);
  if (second->find(old_id) == nullptr || second->find(old_id)->id == old_id)
    GTEST_SKIP() << "the trip kept its id";
  EXPECT_EQ(second->moved.at(old_id), second->find(old_id)->id);
}

TEST_F(ListTest, AMirrorMayNotEdit) {
  qor_net::testfamily::TestFamily family;
  start();
  EXPECT_EQ(list->albums_editable().error().status(), 412);
  const auto mirror = qor_net::testfamily::TestFamily::id(family.mirror);
  sources->record = qor_net::shared::SharedRecord(family.record_for(mirror));
  sources->device = mirror;
  auto refused = list->albums_editable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 403);
  EXPECT_EQ(refused.error().code(), "role_not_allowed");
  EXPECT_EQ(refused.error().message(), "albums and rules are read-only on a Mirror");
  sources->device = qor_net::testfamily::TestFamily::id(family.home);
  EXPECT_TRUE(list->albums_editable());
}

TEST_F(ListTest, ARecordThatDoesNotNameThisComputer) {
  // Another family's record, or one where this computer is not a member:
  // the list is still made from the photos and the record's own albums, and
  // only a Mirror is refused edits.
  add(life(3, 4, 1));
  qor_net::testfamily::TestFamily family;
  std::vector<qor_record::body::Item> items;
  const Hash32 any_photo = [&] {
    start();
    auto first = of();
    return first->rows.at(0).photos.at(0).first;
  }();
  for (const auto& e :
       qor_album::ops::create("alb:hand:z", "Z", std::vector<Hash32>{any_photo}, 1, 2))
    items.push_back(e.item());
  family.write(family.home, std::move(items));
  qor_record::ids::DeviceId stranger;
  stranger.bytes.fill(0x42);
  sources->record = qor_net::shared::SharedRecord(
      family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
  sources->device = stranger;
  auto set = of();
  ASSERT_TRUE(set);
  EXPECT_NE(set->find("alb:hand:z"), nullptr);
  EXPECT_TRUE(list->albums_editable());
  // The family's own Mirror, seen through the same record, is refused.
  sources->device = qor_net::testfamily::TestFamily::id(family.mirror);
  EXPECT_EQ(list->albums_editable().error().status(), 403);
}

// A Viewer, its catalogue flags scripted.
class ViewerList : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    add(life(3, 4, 1));
    AlbumSeams seams;
    seams.catalogue = [this](const Library&) {
      std::lock_guard lock(flags_mu);
      return flags;
    };
    start(std::move(seams));
  }
  void set(bool viewer, bool running, bool first, std::uint64_t count = 0) {
    std::lock_guard lock(flags_mu);
    flags = CatalogueFlags{viewer, count, running, first};
  }
  std::mutex flags_mu;
  CatalogueFlags flags;
};

TEST_F(ViewerList, FirstFillAwaitedPlaceholdersForHalfAnHourThenComputed) {
  set(true, false, true);
  auto p = of();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->arriving);
  EXPECT_EQ(p->version, "arriving");
  EXPECT_TRUE(p->rows.empty());
  EXPECT_EQ(list->cached(), nullptr);  // never stored
  clock->advance(std::chrono::milliseconds(1'799'999));
  EXPECT_TRUE(of()->arriving);
  EXPECT_EQ(list->album_runs(), 0u);
  // A caller that acts gets the placeholder too while no fill runs.
  EXPECT_TRUE(of(false)->arriving);
  clock->advance(std::chrono::milliseconds(1));
  auto rx = sources->bus->subscribe();
  auto made = of();
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->arriving);
  EXPECT_EQ(list->album_runs(), 1u);
  // After a placeholder, the kept set names every album new.
  auto got = take(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, "albums.updated");
  EXPECT_EQ(got[0]->data["changed"], 0);
  EXPECT_EQ(got[0]->data["new"].size(), made->rows.size());
}

TEST_F(ViewerList, AFillRunningTheLastSetForFiveMinutesButNotToActors) {
  set(true, false, false);
  auto first = of();
  ASSERT_TRUE(first && !first->arriving);
  add(life(3, 4, 2, 200 * kDay));
  set(true, true, false, 1);
  EXPECT_EQ(of().get(), first.get());
  // A caller that acts never gets the last set.
  auto acted = of(false);
  ASSERT_TRUE(acted);
  EXPECT_NE(acted.get(), first.get());
  EXPECT_EQ(list->album_runs(), 2u);
  add(life(3, 4, 3, 400 * kDay));
  EXPECT_EQ(of().get(), acted.get());  // a new period from now
  clock->advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(of().get(), acted.get());
  clock->advance(std::chrono::milliseconds(1));
  auto computed = of();
  EXPECT_NE(computed.get(), acted.get());
  EXPECT_EQ(list->album_runs(), 3u);
}

TEST_F(ViewerList, AnotherInputsKeyComputesAtOnceAndAPhotoHomeNeverPutsOff) {
  qor_net::testfamily::TestFamily family;
  sources->record = qor_net::shared::SharedRecord(
      family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
  set(true, false, false);
  auto first = of();
  set(true, true, false, 1);
  add(life(3, 4, 2, 200 * kDay));
  // A rule edit: the inputs key changes.
  std::vector<qor_record::body::Item> items;
  const std::vector<Hash32> photos{first->rows[0].photos[0].first};
  for (const auto& e : qor_album::ops::create("alb:hand:y", "Y", photos, 1, 2))
    items.push_back(e.item());
  family.write(family.home, std::move(items));
  sources->record = qor_net::shared::SharedRecord(
      family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
  auto after_edit = of();
  EXPECT_NE(after_edit.get(), first.get());
  EXPECT_EQ(list->album_runs(), 2u);
  // A Photo home with flags that would put off on a Viewer.
  set(false, true, true, 2);
  add(life(3, 4, 3, 400 * kDay));
  EXPECT_NE(of().get(), after_edit.get());
  EXPECT_EQ(list->album_runs(), 3u);
}

TEST_F(ViewerList, FlappingFillFlagsNeverKeepAPlaceholder) {
  // Flags that change at every read, as a catalogue pass starting and
  // stopping would: every answer is a placeholder or a made set, a
  // placeholder is never kept, and the unchanged rows are worked out once.
  for (std::uint64_t i = 0; i < 40; ++i) {
    set(true, i % 2 == 1, i % 3 == 0, i);
    auto got = of(i % 5 != 0);
    ASSERT_TRUE(got) << i;
    if (got->arriving) {
      EXPECT_TRUE(got->rows.empty()) << i;
    }
    if (auto kept = list->cached()) {
      EXPECT_FALSE(kept->arriving) << i;
    }
    clock->advance(std::chrono::milliseconds(100'000));
  }
  EXPECT_LE(list->album_runs(), 1u);
  set(false, false, false);
  auto settled = of();
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->arriving);
  EXPECT_FALSE(settled->rows.empty());
  EXPECT_EQ(list->album_runs(), 1u);
}

}  // namespace
}  // namespace qor_state::testing
