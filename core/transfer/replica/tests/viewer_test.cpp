// A Viewer's catalogue and kept-album pulls on a real Viewer library
// against a real serving handler on 127.0.0.1 (or, to see the start
// message, a scripted one): what is stored, what is asked and how the
// pass ends.

#include "qor/transfer/replica/viewer.hpp"

#include <algorithm>

#include "pass_fixture.hpp"
#include "qor/testkit/command.hpp"

namespace replica_test {
namespace {

namespace pb = qor_library::replica::preview_bits;
using qor_library::core::viewer::KeptDest;

// Runs whole passes between a Viewer library and a sender, then compares the pass's report with
// the files, the index, the log and the end message the sender got. A test first puts photos into
// the source, then starts a pass through one of the two helpers, which connect if needed, serve,
// clear what was recorded and wait for the result. A pass consumes the puller, so each one needs a
// fresh connection. Tests that need an unusual answer or want to read the raw messages use a
// scripted sender and start the pass themselves.
class ViewerPullTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    auto family = library_test::family_of(me);
    family.role = "viewer";
    // The role must be on disk before the library is opened again; the assertion below confirms
    // that the reopened library took it up.
    write_family(family);
    reopen_with_space();
    ASSERT_TRUE(lib->is_viewer());
    pair.connect(kViewerCode);
  }

  // A photo of the Photo home with its small preview there.
  ReplicaItem home_photo(std::uint32_t seed, std::uint32_t month = 5, bool small = true) {
    auto it = sender_photo(seed, fmt::format("Sam/Phone/2024/{:02}/IMG_{}.jpg", month, seed));
    it.capture_local = fmt::format("2024-{:02}-01T10:00:00.000", month);
    it.capture_ms = 1'704'110'400'000 + std::int64_t{month} * 2'678'400'000;  // in that month
    // The item in hand is a copy, so the listed one needs the same capture values, or the sender
    // would list something else than the test holds.
    source->items.back().capture_local = it.capture_local;
    source->items.back().capture_ms = it.capture_ms;
    // Only the listed item gets the preview mark; the returned copy does not show it.
    if (small) give_small_preview(source->items.size() - 1);
    return it;
  }
  // The Photo home makes the small preview of its item `i`.
  void give_small_preview(std::size_t i) {
    auto& it = source->items[i];
    // Two things are needed: the mark makes the listing announce the preview, and the map entry
    // under hash and size 320 lets the sender find its file.
    it.previews |= pb::kSmall;
    const fs::path file = sender_dir.path() / ("small-" + it.hash.text() + ".jpg");
    qor_testkit::write_file(file, small_bytes(it.hash));
    source->previews[{it.hash, 320}] = file;
  }
  // Derived from the hash alone, so a test can work out the expected bytes from any item. Adding
  // 1000 keeps the seeds (1000 to 1255) apart from those of the originals, which are below 100
  // here.
  static std::string small_bytes(const Hash32& h) { return photo_bytes(h.bytes[0] + 1000u, 200); }

  PassResult catalogue(bool refresh, std::uint64_t limit = kSmallPreviewLimit) {
    // Events, log and progress are emptied for each pass, so the checks afterwards speak of the
    // latest one only.
    events.clear();
    // An earlier pass has used up its puller; without a new connection there would be nothing to
    // move into the next one.
    if (!pair.home) pair.connect(kViewerCode);
    serve();
    log.clear();
    progress_seen->clear();
    start_op(pull_catalogue_with(std::move(*pair.puller), *lib, pair.pclock, limit,
                                 progress_keeper(), refresh));
    return finished();
  }
  // Works like the catalogue helper, but for kept originals. The wants say which photos go where,
  // and the album texts are what the start message names.
  PassResult kept(std::vector<KeptWant> wants, std::vector<std::string> albums = {"a"}) {
    events.clear();
    if (!pair.home) pair.connect(kViewerCode);
    serve();
    log.clear();
    progress_seen->clear();
    start_op(pull_kept(std::move(*pair.puller), *lib, pair.pclock, std::move(wants),
                       std::move(albums), progress_keeper()));
    return finished();
  }
  std::vector<ReplicaItem> catalogue_items() { return lib->viewer_items().value(); }
  bool has_small(const ReplicaItem& it) { return lib->preview_file(it.hash, 320).has_value(); }
  qor_testkit::LoggedEvent taken() {
    const auto lines = log.with_message("viewer pass: catalogue taken");
    // Throws because a gtest ASSERT cannot be used in a function that returns a value. Exactly one
    // line is expected, which holds only if the log was cleared before the pass.
    if (lines.size() != 1) throw std::runtime_error("no single catalogue line");
    return lines[0];
  }
};

TEST_F(ViewerPullTest, ACatalogueInStepStoresAndAsksNothing) {
  const auto a = home_photo(1);
  const auto b = home_photo(2);
  auto first = catalogue(false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->catalogue_added, 2u);
  EXPECT_EQ(first->small_previews_asked, 2u);
  EXPECT_EQ(first->small_previews, 2u);
  EXPECT_TRUE(first->complete);
  // Both sides must report the same listing time: the value in the pass's report is the one sent
  // in its end message.
  EXPECT_EQ(first->listing_ms, sender_pass_end().listed_ms);
  EXPECT_TRUE(qor_testkit::read_file(*lib->preview_file(a.hash, 320)) == small_bytes(a.hash));
  EXPECT_TRUE(qor_testkit::read_file(*lib->preview_file(b.hash, 320)) == small_bytes(b.hash));
  // Once the catalogue is taken, then after each preview.
  ASSERT_EQ(progress_seen->size(), 3u);
  // The first progress call comes when the catalogue is stored but no preview has arrived, so an
  // app can show the entries at once.
  EXPECT_EQ((*progress_seen)[0].catalogue_added, 2u);
  EXPECT_EQ((*progress_seen)[0].small_previews, 0u);
  EXPECT_FALSE(fs::exists(library / a.rel_path));  // a catalogue keeps no original

  const auto before = catalogue_items();
  // Nothing changed at the source, so this pass must find both sides in step and leave the stored
  // items exactly as they were.
  auto second = catalogue(false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->catalogue_added, 0u);
  EXPECT_EQ(second->small_previews_asked, 0u);
  EXPECT_EQ(second->small_previews, 0u);
  const auto line = taken().fields;
  EXPECT_EQ(line.at("added"), "0");
  EXPECT_EQ(line.at("updated"), "0");
  EXPECT_EQ(line.at("previews"), "0");
  EXPECT_EQ(line.at("peer"), pair.home_ep->id().short_text());
  EXPECT_EQ(catalogue_items(), before);
  const auto end = sender_pass_end();
  EXPECT_TRUE(end.complete);
  // Zero is sent as a value; an absent count would not compare equal to it.
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(0));
}

TEST_F(ViewerPullTest, RefreshingSmallPreviewsListsAgainAMonthWhosePhotosLackThem) {
  // Two photos in May lack their preview and one in June has it, so a refresh has one month to
  // list again and one to leave alone.
  const auto a = home_photo(10, 5, false);
  const auto b = home_photo(11, 5, false);
  const auto other = home_photo(12, 6, true);
  auto first = catalogue(false);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->catalogue_added, 3u);
  ASSERT_EQ(first->small_previews, 1u);  // the Photo home had only one
  // The Photo home made the previews since; the month's photos are the same.
  give_small_preview(0);
  give_small_preview(1);
  // The order matters: the plain pass has to run first and change nothing, so that the refreshing
  // pass still finds both previews lacking.
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refreshing" : "not refreshing");
    auto r = catalogue(refresh);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->catalogue_added, 0u);
    if (!refresh) {
      // The month's photos are the same on both sides, so a plain pass does not list it again and
      // never learns that previews now exist.
      EXPECT_EQ(taken().fields.at("updated"), "0");
      EXPECT_EQ(r->small_previews_asked, 0u);
      EXPECT_FALSE(has_small(a));
    } else {
      // Only May: June has its preview here.
      EXPECT_EQ(taken().fields.at("updated"), "2");
      EXPECT_EQ(r->small_previews_asked, 2u);
      EXPECT_EQ(r->small_previews, 2u);
      EXPECT_TRUE(has_small(a));
      EXPECT_TRUE(has_small(b));
    }
  }
  EXPECT_TRUE(has_small(other));
}

TEST_F(ViewerPullTest, SmallPreviewsBeyondTheLimitWaitForTheNextPass) {
  EXPECT_EQ(kSmallPreviewLimit, 2000u);
  // Photo i falls in month i + 1, so items[0] is the oldest and items[4] the newest.
  for (std::uint32_t i = 0; i < 5; ++i) home_photo(20 + i, 1 + i);
  auto first = catalogue(false, 4);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->catalogue_added, 5u);
  EXPECT_EQ(first->small_previews_asked, 4u);
  EXPECT_EQ(first->small_previews, 4u);
  // A preview put off by the limit does not make the pass incomplete.
  EXPECT_TRUE(first->complete);
  // Newest first: the oldest month's photo waits.
  EXPECT_FALSE(has_small(source->items[0]));
  EXPECT_TRUE(has_small(source->items[4]));
  auto second = catalogue(false, 4);
  ASSERT_TRUE(second) << second.error().message();
  // Five previews less the four already fetched leave one. The limit counts what is asked in this
  // pass, not what is stored in total.
  EXPECT_EQ(second->small_previews_asked, 1u);
  EXPECT_TRUE(has_small(source->items[0]));
}

TEST_F(ViewerPullTest, ARefusedCatalogueStoresNothing) {
  home_photo(35);
  // The pass is started by hand because the helper would serve in the default role. The refusal
  // arrives as an error, not as an incomplete report.
  serve(role::mirror);  // not the Photo home
  start_op(pull_catalogue_with(std::move(*pair.puller), *lib, pair.pclock, kSmallPreviewLimit,
                               progress_keeper(), false));
  auto r = finished();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused: role_not_allowed");
  EXPECT_TRUE(catalogue_items().empty());
  EXPECT_TRUE(progress_seen->empty());
}

TEST_F(ViewerPullTest, AStoppedDiskGuardLeavesTheCatalogueAsItWas) {
  home_photo(30);
  auto first = catalogue(false);
  ASSERT_TRUE(first) << first.error().message();
  const auto before = catalogue_items();
  // A new photo gives the pass something to store, so an unchanged catalogue below is the guard's
  // doing.
  home_photo(31, 7);
  // With no free space reported, the guard stops the pass before it writes to the catalogue.
  space->free = 0;
  auto r = catalogue(true);
  // A full disk is a normal ending: the pass returns a report with the flag set, not an error.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->disk_full);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->catalogue_added, 0u);
  EXPECT_EQ(r->small_previews_asked, 0u);
  const auto lines =
      log.with_message("viewer pass: the disk is full, the catalogue is not changed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("peer"), pair.home_ep->id().short_text());
  EXPECT_TRUE(log.with_message("viewer pass: catalogue taken").empty());
  EXPECT_TRUE(progress_seen->empty());
  EXPECT_EQ(catalogue_items(), before);
  const auto end = sender_pass_end();
  EXPECT_FALSE(end.complete);
  // The one photo that could not be entered is counted as missing, so the sender knows this Viewer
  // is behind.
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(1));
}

TEST_F(ViewerPullTest, AStartAnsweredByAnythingButAnAcceptStoresNothing) {
  home_photo(36);
  ScriptedSender sender(pair);
  // The script answers the start with a list page, a valid message at the wrong moment. Its kind
  // number is the 21 in the error text.
  sender.start([](const Map& m) -> std::vector<Map> {
    if (type_of(m) == rm::kind::replica_start) return {rm::ListPage{}.to_map()};
    return {};
  });
  start_op(pull_catalogue_with(std::move(*pair.puller), *lib, pair.pclock, kSmallPreviewLimit,
                               progress_keeper(), true));
  auto r = finished_with(sender);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol: expected replica_accept, got 21");
  ASSERT_FALSE(sender.got.empty());
  // The start is the first message the sender gets. A catalogue pass names no albums and no photos
  // in it, and does not claim to be a first copy, even when refreshing.
  const auto start = rm::ReplicaStart::from_map(sender.got.front()).value();
  EXPECT_EQ(start.scope, rm::scope::catalogue);
  EXPECT_TRUE(start.albums.empty());
  EXPECT_TRUE(start.photos.empty());
  EXPECT_FALSE(start.first_copy);
  EXPECT_TRUE(catalogue_items().empty());
  EXPECT_TRUE(progress_seen->empty());
}

TEST_F(ViewerPullTest, TheSqliteToolReadsTheCatalogueAndItsCompleteMark) {
  // Thirty photos over twelve months: the first six months get three each and the others two, so
  // the count adds up over many months.
  for (std::uint32_t i = 0; i < 30; ++i) home_photo(60 + i, 1 + i % 12);
  auto r = catalogue(false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->complete);
  // An outside tool reads the index while the library still has it open, so it sees only what was
  // really committed.
  const std::string db = "sqlite3 '" + lib->index_path().string() + "' ";
  const auto rows = qor_testkit::run_command(db + "'SELECT count(*) FROM viewer_catalogue'");
  ASSERT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.out, "30\n");
  const auto mark = qor_testkit::run_command(
      db + "\"SELECT value FROM meta WHERE key = 'viewer_catalogue_complete'\"");
  ASSERT_EQ(mark.status, 0) << mark.err;
  EXPECT_EQ(mark.out, "1\n");
}

TEST_F(ViewerPullTest, AMarkThatCannotBeWrittenIsOneWarningAndThePreviewsStillCome) {
  const auto a = home_photo(50);
  const auto b = home_photo(51, 6);
  // The index refuses every write of the mark, as a failing disk would.
  const std::string db = "sqlite3 '" + lib->index_path().string() + "' ";
  // Both triggers are needed, since the mark may be written as a new row or over an old one. The
  // WHEN clause limits them to this key, so other writes to the table still work.
  for (const char* when : {"INSERT", "UPDATE"}) {
    const auto made = qor_testkit::run_command(
        db + "\"CREATE TRIGGER no_mark_" + when + " BEFORE " + when +
        " ON meta WHEN NEW.key = 'viewer_catalogue_complete' BEGIN SELECT RAISE(ABORT, "
        "'refused'); END\"");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  auto r = catalogue(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->catalogue_added, 2u);
  EXPECT_EQ(r->small_previews, 2u);
  // The pass stays complete: the entries and previews are stored, and only the mark is lost.
  EXPECT_TRUE(r->complete);
  EXPECT_TRUE(has_small(a));
  EXPECT_TRUE(has_small(b));
  EXPECT_EQ(log.with_message("the catalogue mark could not be written").size(), 1u);
}

TEST_F(ViewerPullTest, AKeptPullNamesTheFirstThousandAlbumTextsOfAtMost256Bytes) {
  std::vector<std::string> albums;
  for (std::size_t i = 0; i < 1001; ++i) albums.push_back(fmt::format("album-{}", i));
  // One text is a byte over the limit and the next exactly at it, so both sides of the boundary
  // are tried.
  albums[3] = std::string(257, 'x');
  albums[4] = std::string(256, 'y');
  ScriptedSender sender(pair);
  sender.start([](const Map& m) -> std::vector<Map> {
    if (type_of(m) == rm::kind::replica_start) return {rm::ReplicaAccept{}.to_map()};
    return {};
  });
  log.clear();
  // With no wants there is nothing to bring, so an accept is the only answer the pass needs in
  // order to end complete.
  start_op(pull_kept(std::move(*pair.puller), *lib, pair.pclock, {}, albums, progress_keeper()));
  auto r = finished_with(sender);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->complete);
  ASSERT_FALSE(sender.got.empty());
  const auto s = rm::ReplicaStart::from_map(sender.got.front()).value();
  EXPECT_EQ(s.scope, rm::scope::kept_albums);
  EXPECT_TRUE(s.photos.empty());
  EXPECT_FALSE(s.first_copy);
  // The cut to 1,000 comes first and the overlong text is dropped afterwards, which leaves 999.
  // The place it frees is not given to album-1000.
  std::vector<std::string> expected(albums.begin(), albums.begin() + 1000);
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(s.albums, expected);
  EXPECT_EQ(s.albums.size(), 999u);
}

TEST_F(ViewerPullTest, APhotoKeptForTwoAlbumsIsAskedOnceAndPlacedInBoth) {
  const auto a = home_photo(40);
  const auto b = home_photo(41);
  // The first two wants share a hash and differ only in their album; the third is another photo
  // for the first album.
  const std::vector<KeptWant> wants = {
      {"Beach.jpg", {KeptDest{"album-1", "Summer"}}, a.hash, a.size},
      {"Beach.jpg", {KeptDest{"album-2", "Best of"}}, a.hash, a.size},
      {"Dune.jpg", {KeptDest{"album-1", "Summer"}}, b.hash, b.size},
  };
  auto r = kept(wants, {"album-1", "album-2"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->complete);
  // Photos are counted, not places: two originals arrive and three files are written.
  EXPECT_EQ(r->copied, 2u);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_TRUE(qor_testkit::read_file(library / "Albums/Summer/Beach.jpg") == photo_bytes(40));
  EXPECT_TRUE(qor_testkit::read_file(library / "Albums/Best of/Beach.jpg") == photo_bytes(40));
  EXPECT_TRUE(qor_testkit::read_file(library / "Albums/Summer/Dune.jpg") == photo_bytes(41));
  // The photos and bytes to bring come first.
  ASSERT_FALSE(progress_seen->empty());
  EXPECT_EQ(progress_seen->front().asked, 2u);
  // The shared photo's size is counted once.
  EXPECT_EQ(progress_seen->front().asked_bytes, a.size + b.size);
  EXPECT_EQ(progress_seen->front().copied, 0u);
  std::uint64_t asked = 0;
  // The counters arrive over several events, so the highest value is taken; a photo asked twice
  // would raise it to 3.
  for (const auto& p : seen_of<event::Progress>()) asked = std::max(asked, p.counters.asked_files);
  EXPECT_EQ(asked, 2u);
  const auto end = sender_pass_end();
  EXPECT_TRUE(end.complete);
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(0));
}

TEST_F(ViewerPullTest, AKeptOriginalHalfReceivedEarlierResumesFromItsPartFile) {
  const auto a = home_photo(50);
  const std::string bytes = photo_bytes(50);
  // Leaves the first half of the original as an earlier, broken-off reception would have.
  earlier_part(a, std::string_view(bytes).substr(0, bytes.size() / 2));
  ScriptedSender sender(pair);
  sender.start([](const Map& m) -> std::vector<Map> {
    if (type_of(m) == rm::kind::replica_start) return {rm::ReplicaAccept{}.to_map()};
    return {};
  });
  const std::vector<KeptWant> wants = {
      {"Beach.jpg", {KeptDest{"album-1", "Summer"}}, a.hash, a.size}};
  start_op(
      pull_kept(std::move(*pair.puller), *lib, pair.pclock, wants, {"album-1"}, progress_keeper()));
  // The need is all this sender answers; then it is silent.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Pumps the connection until the need arrives. The 30 seconds keep a pass that never sends one
  // from hanging the test; the assertion on the need then fails instead.
  while (std::chrono::steady_clock::now() < until &&
         std::none_of(sender.got.begin(), sender.got.end(),
                      [](const Map& m) { return type_of(m) == rm::kind::need; })) {
    pair.pump(5ms);
  }
  std::optional<rm::Need> need;
  for (const auto& m : sender.got) {
    if (type_of(m) == rm::kind::need) need = rm::Need::from_map(m).value();
  }
  ASSERT_TRUE(need);
  ASSERT_EQ(need->items.size(), 1u);
  EXPECT_EQ(need->items[0].hash, a.hash);
  EXPECT_EQ(need->items[0].part, part_kind::original);
  // The offset equals the bytes already in the part file, so only the second half is asked for.
  // Both places halve the same size, so an odd length rounds alike.
  EXPECT_EQ(need->items[0].offset, bytes.size() / 2);
  // The pass is still waiting for bytes this sender will not send, so it is ended here and its
  // result is not awaited.
  pass.abort();
}

}  // namespace
}  // namespace replica_test
