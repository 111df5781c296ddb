// New albums through the engine state over a real library and family
// record on a hand-set clock: the times file in the library's cache
// folder, the new-album rule, opening, and the file's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "qor/album/ops/album_ops.hpp"
#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/cbor/value.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::routes_albums::new_albums {
namespace {

using nlohmann::json;
using qor_api::testing::Served;
using qor_record::ids::Hash32;
namespace fs = std::filesystem;

// Times here are in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000.
constexpr std::int64_t kDay = 86'400'000;

// Writes n big-endian into the first four bytes and sets the last one to 2, so 258 gives 0, 0, 1,
// 2 at the front. Different numbers give different hashes, and number 0 still isn't all zeros.
Hash32 hash_of(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  h.bytes[31] = 2;
  return h;
}

// Each test gets a fresh engine with one open library and a family record whose entries the home
// device signs. Albums live in the family record and photos in the library, so a test can swap the
// library and keep its albums.
class AlbumTimes : public qor_state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Taken once at the start. The tests give photo times and clock settings relative to it, and
    // an album first seen before the clock moves has exactly this time in its entry.
    t0 = clock->wall_ms();
    engine = make();
    library.emplace(open_at(photos));
    engine->set_library(*library);
    auto record = std::make_shared<qor_net::shared::SharedRecord>(
        family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
    engine->set_node_family(qor_state::camera::NodeFamily{*record, family.home_keys});
  }

  // The folder goes in through the inherited photos path, since person_library is handed only the
  // config callback. The hook keeps a pointer to the fixture, so the library must not be used
  // after the fixture is gone.
  Library open_at(const fs::path& folder) {
    photos = folder;
    return person_library([this](qor_library::core::LibraryConfig& c) {
      c.seams.files = [this](std::string_view step, const fs::path& file) {
        // Only the write step of files named albums-made… fails; other steps and files get an
        // empty error code, which means success. The flag is read at each call, so a test can
        // switch the failure on and off while the library stays open.
        if (fail_writes && step == "write" && file.filename().string().starts_with("albums-made"))
          return std::make_error_code(std::errc::io_error);
        return std::error_code{};
      };
    });
  }

  // The test's photos differ only in number and capture time. Adding a number again updates its
  // row, because the index is given an upsert.
  void add_photo(std::uint32_t n, std::int64_t capture_ms) {
    qor_library::index::PhotoRow r;
    r.hash = hash_of(n);
    r.size = 10;
    r.source = 1;
    r.media = 1;
    r.mime = "image/jpeg";
    r.original_name = "IMG.jpg";
    r.capture_ms = capture_ms;
    r.received_ms = 1;
    r.status = 1;
    // A fatal assertion in a helper leaves only the helper; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(
        library->with_index([&](qor_library::index::Index& ix) { return ix.upsert_photo(r); }));
  }

  // A hand-made album written to the family record, not yet computed.
  std::string album(std::string_view name, std::vector<std::uint32_t> numbers,
                    std::int64_t capture_ms) {
    std::vector<Hash32> hashes;
    for (auto n : numbers) {
      add_photo(n, capture_ms);
      hashes.push_back(hash_of(n));
    }
    // 25 times 'a' and one letter counted down from 'z': the first album ends in z, the second in
    // y. The 26th ends in a, and one more would leave the letters.
    const std::string id = "alb:hand:" + std::string(25, 'a') + static_cast<char>('z' - made++);
    std::vector<qor_record::body::Item> items;
    // The photos' capture time is also passed for both times of the create entries. It becomes
    // unsigned here, so a negative capture time would turn into a huge one.
    const auto ms = static_cast<std::uint64_t>(capture_ms);
    for (const auto& e : qor_album::ops::create(id, name, hashes, ms, ms))
      items.push_back(e.item());
    // This local hides the fixture's member of the same name: the entries go through the engine's
    // own record and signer, where the next computation finds them.
    auto family = engine->node_family();
    EXPECT_TRUE(family->record.append(*family->signer, std::move(items), *clock));
    return id;
  }

  // A computation also enters albums it has not met before in the times file. Tests therefore call
  // this once before making an album: what comes later counts as first seen, not as there from the
  // start. A failure is recorded and gives null.
  std::shared_ptr<const qor_state::AlbumSet> computed() {
    auto set = engine->albums_of(false);
    EXPECT_TRUE(set) << set.error().message();
    return set ? *set : nullptr;
  }

  // "is_new" of the album in a set computed now.
  bool is_new(const std::string& id) {
    // Asking is not a plain read: the set is computed again, which can write the file. Tests that
    // look at the disk rely on this call having run first.
    auto set = computed();
    const auto* row = set ? set->find(id) : nullptr;
    EXPECT_NE(row, nullptr) << id;
    // An album that is missing from the set gives false too, so the expectation above is what
    // tells it from one that is not new.
    return row && engine->album_item(*set, *row)["is_new"] == true;
  }

  // Follows the library now held by the fixture, so the path changes when a test puts another
  // library in its place.
  fs::path file() const { return library->paths().cache / "albums-made.cbor"; }
  // Reads through a TimesFile of its own, so it shows what reached the disk and not what the
  // engine holds in memory. A missing file fails here, since loading one counts as fresh.
  qor_album::new_marks::AlbumTimes on_disk() const {
    auto loaded = qor_album::new_marks::TimesFile(file(), qor_files::SafeFs::make(clock)).load();
    EXPECT_TRUE(loaded && !loaded->fresh) << file();
    return loaded ? loaded->times : qor_album::new_marks::AlbumTimes{};
  }

  // Declared before the engine and so destroyed after it: the keys handed over in SetUp are still
  // there while the engine goes away.
  qor_net::testfamily::TestFamily family{{.wall_ms = 1'790'000'000'000}};
  std::shared_ptr<qor_state::EngineState> engine;
  std::optional<Library> library;
  std::int64_t t0 = 0;
  int made = 0;
  bool fail_writes = false;
};

TEST_F(AlbumTimes, TheFirstComputationKnowsEveryAlbumAsNeverNew) {
  const std::string a = album("A", {1, 2}, t0 - kDay);
  // Setting the library must not have made the file already, or the computation below would not be
  // the first one.
  ASSERT_FALSE(fs::exists(file()));
  EXPECT_FALSE(is_new(a));
  const auto times = on_disk();
  EXPECT_EQ(times.generation, 2u);
  ASSERT_EQ(times.entries.count(a), 1u);
  // First seen at 0 is how an album that was there from the start is kept. Its photos ended only
  // one day ago, so it is this 0 and not their age that makes it not new.
  EXPECT_EQ(times.entries.at(a), (qor_album::new_marks::Entry{0, false}));
}

// By when it was first seen and when its photos ended: new below 14 and
// 60 days, both measured from the clock's time.
TEST_F(AlbumTimes, TheNewAlbumRule) {
  // Computed with no albums yet, so the file exists and the three albums below count as first seen
  // at t0.
  computed();
  // Its photos end three days ahead, so they reach 60 days only at t0 + 63 days. In the cases
  // below the 14 days since it was first seen decide alone.
  const std::string recent = album("Recent", {1, 2}, t0 + 3 * kDay);
  // First seen just now, but 61 days is past the limit for the photos: both conditions must hold.
  const std::string old_photos = album("Old photos", {3}, t0 - 61 * kDay);
  // At 59 days it is new today; one day later it is exactly 60 days old, which is no longer below
  // the limit.
  const std::string within = album("Within", {4}, t0 - 59 * kDay);
  EXPECT_TRUE(is_new(recent));
  EXPECT_FALSE(is_new(old_photos));
  EXPECT_TRUE(is_new(within));
  EXPECT_EQ(on_disk().entries.at(recent), (qor_album::new_marks::Entry{t0, false}));

  struct Case {
    std::int64_t at;
    bool recent, within;
  };
  // The times do not run in order: the album is new again after the clock goes back from day 14.
  // The answer thus comes from the clock at each computation and is not kept from an earlier one.
  // The second row checks the limit to the millisecond.
  const Case cases[] = {
      {t0 + 13 * kDay, true, false},  // photos ended 10 and 72 days before
      {t0 + 14 * kDay - 1, true, false}, {t0 + 14 * kDay, false, false},
      {t0 - 365 * kDay, true, true},  // a clock set back: ages below zero
      {t0 + kDay, true, false},
  };
  for (const auto& c : cases) {
    clock->set_wall_ms(static_cast<std::uint64_t>(c.at));
    EXPECT_EQ(is_new(recent), c.recent) << c.at - t0;
    EXPECT_EQ(is_new(within), c.within) << c.at - t0;
  }
  // The clock past every signed time: capped, never new.
  clock->set_wall_ms(~std::uint64_t{0});
  // A plain cast to a signed number would make this time -1 and both ages negative, and the
  // set-back case above shows that negative ages count as new.
  EXPECT_FALSE(is_new(recent));
}

TEST_F(AlbumTimes, OpeningMarksTheAlbumOnceAndOnDisk) {
  computed();
  const std::string a = album("A", {1}, t0);
  // This computation also gives the album its entry, which the opening then marks.
  ASSERT_TRUE(is_new(a));
  engine->album_opened(a);
  EXPECT_FALSE(is_new(a));
  EXPECT_TRUE(on_disk().entries.at(a).opened);

  // The file's state after the first opening. Neither a second opening nor an unknown id may
  // change it.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  const std::string bytes = qor_testkit::read_file(file());
  // With the clock moved on, a rewrite that took in the current time would also show in the bytes.
  clock->advance(std::chrono::seconds(5));
  engine->album_opened(a);
  engine->album_opened("alb:hand:unknown");
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // A file replaced by renaming a new one over it would have another inode; one rewritten in place
  // would have another modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(qor_testkit::read_file(file()), bytes);
}

TEST_F(AlbumTimes, AFailedWriteKeepsTheTimesForTheNextChange) {
  // Leaves a readable file without the album on disk, which on_disk needs further down: it fails
  // on a missing file.
  computed();
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  fail_writes = true;
  const std::string a = album("A", {1}, t0);
  // The answer comes from the times in memory, so a failed write does not stop the album from
  // being new.
  EXPECT_TRUE(is_new(a));
  EXPECT_EQ(log.with_message("albums-made.cbor could not be written").size(), 1u);
  EXPECT_EQ(on_disk().entries.count(a), 0u);

  fail_writes = false;
  // One second apart, so the entries show which time was kept: the first album must still have t0,
  // not the time of the write that finally worked.
  clock->advance(std::chrono::seconds(1));
  // A second album is the change that causes the next write, and that write carries both entries.
  const std::string b = album("B", {2}, t0);
  EXPECT_TRUE(is_new(b));
  const auto times = on_disk();
  EXPECT_EQ(times.entries.at(a), (qor_album::new_marks::Entry{t0, false}));
  EXPECT_EQ(times.entries.at(b), (qor_album::new_marks::Entry{t0 + 1000, false}));
}

// A file that is there but cannot be read (a link in its place refuses
// the open even to root): nothing new, nothing opened, nothing written.
TEST_F(AlbumTimes, AnUnreadableFileIsNeitherUsedNorReplaced) {
  fs::create_directories(file().parent_path());
  // The target is never created, so a check that follows links would take the file for missing and
  // start afresh. The engine has to see a failed read instead.
  fs::create_symlink(photos / "elsewhere", file());
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  const std::string a = album("A", {1}, t0);
  EXPECT_FALSE(is_new(a));
  EXPECT_FALSE(log.with_message("albums-made.cbor could not be read").empty());
  engine->album_opened(a);
  // A new file renamed onto this path would have taken the link's place, so the link still being
  // there shows that neither the computation nor the opening wrote.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(engine->album_times().times.entries.empty());

  // Readable again: the next computation reads it (a fresh start here).
  fs::remove(file());
  // No file is left, so the next computation counts as the first. This album gets 0 although it
  // was made after the failed read.
  const std::string b = album("B", {2}, t0);
  EXPECT_FALSE(is_new(b));
  EXPECT_EQ(on_disk().entries.at(b), (qor_album::new_marks::Entry{0, false}));
}

// Files that are not ours to read start the times afresh: every album
// then present is never new.
TEST_F(AlbumTimes, DamagedForeignOrLaterFilesStartAfresh) {
  auto encode = [](qor_cbor::Map m) {
    const auto bytes = qor_cbor::Value(std::move(m)).encode();
    return std::string(bytes.begin(), bytes.end());
  };
  auto entry = [](std::string id) {
    return qor_cbor::Value(
        qor_cbor::Map{}.with(1, qor_cbor::Value(id)).with(2, qor_cbor::Value(std::uint64_t{5})));
  };
  // Raised before the checks run, so the first set of bytes is reported as 1.
  int n = 0;
  for (const std::string& bytes :
       {encode(qor_cbor::Map{}
                   .with(1, qor_cbor::Value(2u))
                   .with(2, qor_cbor::Value(qor_cbor::Array{entry("alb:x")}))),
        std::string("\xa3\x01\x01", 3), std::string("{\"albums\": []}"), std::string()}) {
    // A folder for each round, so no times file is left from the round before. The family record
    // stays the same, and its albums add up over the rounds.
    const fs::path folder = dir.path() / ("lib" + std::to_string(n++));
    library.emplace(open_at(folder));
    engine->set_library(*library);
    // Put in place before the first computation with this library, which is the one that has to
    // cope with it.
    qor_testkit::write_file(file(), bytes);
    const std::string a = album("A", {1}, t0);
    EXPECT_FALSE(is_new(a)) << n;
    EXPECT_EQ(on_disk().entries.at(a), (qor_album::new_marks::Entry{0, false})) << n;
  }
}

// A file from before the state number: taken as it is, written back with
// state 2.
TEST_F(AlbumTimes, AFileWithoutAStateIsWrittenWithStateTwo) {
  // Made first because its id goes into the file below, and not computed until that file is in
  // place.
  const std::string a = album("A", {1}, t0);
  fs::create_directories(file().parent_path());
  const auto bytes =
      qor_cbor::Value(
          qor_cbor::Map{}
              .with(1, qor_cbor::Value(1u))
              .with(2, qor_cbor::Value(qor_cbor::Array{qor_cbor::Value(
                           qor_cbor::Map{}
                               .with(1, qor_cbor::Value(a))
                               .with(2, qor_cbor::Value(static_cast<std::uint64_t>(t0 - kDay)))
                               .with(3, qor_cbor::Value(false)))})))
          .encode();
  qor_testkit::write_file(file(), std::string(bytes.begin(), bytes.end()));
  // First seen one day ago, below the 14 days. Had the file been thrown away, the entry would hold
  // 0 and the album would not be new.
  EXPECT_TRUE(is_new(a));
  const auto times = on_disk();
  EXPECT_EQ(times.generation, 2u);
  EXPECT_EQ(times.entries.at(a), (qor_album::new_marks::Entry{t0 - kDay, false}));
}

// Each library its own file: nothing of one is carried into the other.
TEST_F(AlbumTimes, ALibraryChangeReadsTheOtherLibrarysFile) {
  computed();
  const std::string a = album("A", {1}, t0);
  ASSERT_TRUE(is_new(a));
  const fs::path first = file();
  // Keeps the first library at hand while the fixture's slot holds the other one.
  const Library first_library = *library;

  library.emplace(open_at(dir.path() / "Other"));
  engine->set_library(*library);
  // The album comes from the family record, which both libraries share, but its photo has to be in
  // this library's index as well.
  add_photo(1, t0);
  // The first computation in the other library: the album counts as there from the start, although
  // the first library has it as new.
  EXPECT_FALSE(is_new(a));
  EXPECT_EQ(on_disk().entries.at(a), (qor_album::new_marks::Entry{0, false}));

  library = first_library;
  engine->set_library(*library);
  EXPECT_EQ(file(), first);
  // Still first seen at t0 by the first library's own file; the 0 written for the other library
  // did not reach it.
  EXPECT_TRUE(is_new(a));
}

// One album's page: its edits newest first, no clashes, and not
// new once the page was opened and marked seen.
TEST_F(AlbumTimes, AnAlbumsHistoryAndItsSeenMark) {
  computed();
  const std::string a = album("A", {1}, t0);
  // Only the album routes are mounted, over the fixture's engine, so requests and direct calls
  // work on the same times.
  Served api([](server::Router& r) { add_routes(r); },
             server::AppState{engine, nullptr, nullptr, {}});
  const std::string ops = "/api/v1/albums/" + a + "/ops";
  ASSERT_EQ(
      api.call("POST", ops, R"({"op":"rename","name":"Sea"})", "Idempotency-Key: r\r\n").status,
      200);
  // The photo is in the album already, and the add still shows up as an edit of its own.
  ASSERT_EQ(api.call("POST", ops, json{{"op", "add"}, {"hashes", {hash_of(1).text()}}}.dump(),
                     "Idempotency-Key: a\r\n")
                .status,
            200);
  auto page = api.call("GET", "/api/v1/albums/" + a);
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.body["name"], "Sea");
  EXPECT_EQ(page.body["is_new"], true);
  std::vector<std::string> kinds;
  for (const auto& e : page.body["edits"]) kinds.push_back(e["op"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"add", "rename", "create"})) << page.body.dump(1);
  EXPECT_EQ(page.body["clashes"], json::array());

  EXPECT_EQ(api.call("POST", "/api/v1/albums/" + a + "/seen").status, 204);
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + a).body["is_new"], false);
  // Through the route an unknown album is an error, while the engine's album_opened passes over it
  // silently.
  EXPECT_EQ(api.call("POST", "/api/v1/albums/alb:hand:nothing/seen").status, 404);

  // Without a family: the engine's 412.
  engine->set_node_family(std::nullopt);
  // Asks the host directly, with no server between, so the status is read from the error itself.
  auto detail = engine_album_host(engine)->album_detail(a, {});
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().status(), 412);
}

// A rename made on a second device that had not seen ours: the page
// shows the clash, ours standing and the other's named beside it.
TEST_F(AlbumTimes, ARenameFromASecondDeviceShowsAsAClash) {
  computed();
  const std::string a = album("A", {1}, t0);
  auto node = engine->node_family();
  const std::string slot = "album/" + a + "/name";
  // Read before our rename, while the name is still held by the entry that created the album.
  // Afterwards the rename would hold the slot, and there would be no clash to build.
  const auto created = node->record.read([&](const qor_record::record::FamilyRecord& r) {
    return qor_album::ops::holder(r.state(), slot);
  });
  ASSERT_TRUE(created);
  Served api([](server::Router& r) { add_routes(r); },
             server::AppState{engine, nullptr, nullptr, {}});
  ASSERT_EQ(api.call("POST", "/api/v1/albums/" + a + "/ops", R"({"op":"rename","name":"Sea"})",
                     "Idempotency-Key: r\r\n")
                .status,
            200);
  // The Viewer's rename still replaces the album's first name.
  const auto ms = static_cast<std::uint64_t>(t0);
  auto other = qor_album::ops::edit(qor_album::ops::kRename, a, ms, ms);
  other.name = "Lake";
  // Both renames now claim to replace the same entry and neither names the other, which is what
  // makes them a clash and not one following the other.
  other.replaces = *created;
  ASSERT_TRUE(node->record.append(family.viewer_keys->signing_key(), {other.item()}, *clock));

  auto page = api.call("GET", "/api/v1/albums/" + a);
  ASSERT_EQ(page.status, 200) << page.body.dump();
  ASSERT_EQ(page.body["clashes"].size(), 1u) << page.body.dump(1);
  const json& clash = page.body["clashes"][0];
  EXPECT_EQ(clash["what"], "name");
  EXPECT_EQ(clash["text"], "Renamed on two devices");
  // Compared as a set, so the check does not depend on which name stands; the page's own name must
  // then be the one given as standing.
  const std::set<std::string> names{clash["now"]["value"], clash["other"]["value"]};
  EXPECT_EQ(names, (std::set<std::string>{"Sea", "Lake"}));
  EXPECT_EQ(page.body["name"], clash["now"]["value"]);
  std::vector<std::string> kinds;
  for (const auto& e : page.body["edits"]) kinds.push_back(e["op"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"rename", "rename", "create"})) << page.body.dump(1);
}

// cbor2 reads the engine's file apart from its own decoder.
TEST_F(AlbumTimes, Cbor2ReadsTheFileAsWritten) {
  if (qor_testkit::run_command("/usr/bin/python3 -c 'import cbor2'").status != 0)
    GTEST_SKIP() << "python3-cbor2 is not installed";
  // In the record before the first computation, so its entry holds 0. The five after it hold a
  // real time and one of them is opened, which puts each kind of entry in the file.
  const std::string old = album("Old", {1}, t0);
  computed();
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < 5; ++i) ids.push_back(album("New", {10 + i}, t0));
  computed();
  engine->album_opened(ids[2]);
  auto r = qor_testkit::run_command(
      "/usr/bin/python3 '" +
      std::string(qor_testing::source_dir() + "/core/api/routes_albums/data") +
      "/albums_made_check.py' '" + file().string() + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The old album and the five new ones.
  EXPECT_EQ(r.out, "albums 6\n");
}

}  // namespace
}  // namespace qor_api::routes_albums::new_albums
