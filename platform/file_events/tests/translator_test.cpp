// Crafted inotify records through the translation into events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "translator.hpp"

namespace {

using namespace file_events_test;
using qor_clock::MonoTime;
using qor_file_events::detail::Translator;
using qor_file_events::detail::WatchTable;
using std::chrono::milliseconds;

// Feeds handmade inotify records to a Translator and checks what it passes out, with no real
// folder or kernel watch involved. The fixture fills a WatchTable, and its feed() packs a list of
// Rec into bytes and hands them over with a made-up time. The translator looks up and updates that
// table and calls back into a Recorder, which files each callback in its own list. State carries
// over from one feed to the next: the first half of a rename waits inside the translator until its
// second half is fed or expire() is called with a late enough time.
struct Recorder final : qor_file_events::detail::Actions {
  std::vector<Event> events;
  std::vector<Error> errors;
  std::vector<std::string> walks;
  std::vector<std::string> rewalks;
  std::vector<int> unwatched;
  int resyncs = 0;

  void event(Event e) override { events.push_back(std::move(e)); }
  void error(Error e) override { errors.push_back(std::move(e)); }
  void walk_new(const std::string& p) override { walks.push_back(p); }
  void rewalk(const std::string& p) override { rewalks.push_back(p); }
  void unwatch(const std::vector<int>& wds) override {
    unwatched.insert(unwatched.end(), wds.begin(), wds.end());
  }
  void resync() override { ++resyncs; }
};

// /lib (1) holds a (2), which holds x (3); /flat (4) is watched without its
// sub-folders.
class TranslatorTest : public ::testing::Test {
 protected:
  // Watches 1 and 4 are roots as well as table entries. No watched parent speaks for a root, so
  // its own self records count, while those of 2 and 3 repeat what the parent's record says.
  TranslatorTest() {
    table.put(1, "/lib", true);
    table.put(2, "/lib/a", true);
    table.put(3, "/lib/a/x", true);
    table.put(4, "/flat", false);
    table.add_root("/lib", true);
    table.add_root("/flat", false);
  }

  // One call stands for one read from the kernel, so splitting records over two calls splits them
  // over two reads. The wait of a first half fed here is counted from `at`.
  void feed(std::initializer_list<Rec> rs, MonoTime at) {
    auto buf = records(rs);
    tr.feed(buf, at, out);
  }

  // Has to be declared before `tr`, which is built from it. The translator changes this very
  // table, so tests look here for dropped or renamed watches.
  WatchTable table;
  Translator tr{table, milliseconds(100)};
  Recorder out;
  MonoTime t0 = MonoTime::from_parts(1000, 0);
};

// One record, the single event it must give and the folders it must ask to have walked.
struct KindCase {
  const char* what;
  Rec rec;
  Event want;
  std::vector<std::string> walks;
};

// The rows share one translator and table. The row that deletes a root stands last, so that
// nothing it does to the table can reach another row. The two rows for a move in carry cookies
// that no waiting first half has, hence create and not rename.
TEST_F(TranslatorTest, EachRecordKindBecomesItsEvent) {
  const KindCase cases[] = {
      {"closed after writing",
       {2, IN_CLOSE_WRITE, 0, "p.jpg"},
       ev(Kind::access, {"/lib/a/p.jpg"}, Detail::closed_after_writing),
       {}},
      {"file created", {2, IN_CREATE, 0, "p.jpg"}, ev(Kind::create, {"/lib/a/p.jpg"}), {}},
      {"folder created in a tree",
       {2, IN_CREATE | IN_ISDIR, 0, "new"},
       ev(Kind::create, {"/lib/a/new"}),
       {"/lib/a/new"}},
      {"folder created in a flat watch",
       {4, IN_CREATE | IN_ISDIR, 0, "new"},
       ev(Kind::create, {"/flat/new"}),
       {}},
      {"written", {2, IN_MODIFY, 0, "p.jpg"}, ev(Kind::modify, {"/lib/a/p.jpg"}), {}},
      {"attributes", {2, IN_ATTRIB, 0, "p.jpg"}, ev(Kind::modify, {"/lib/a/p.jpg"}), {}},
      {"attributes of the folder itself",
       {3, IN_ATTRIB | IN_ISDIR, 0, ""},
       ev(Kind::modify, {"/lib/a/x"}),
       {}},
      {"deleted", {2, IN_DELETE, 0, "p.jpg"}, ev(Kind::remove, {"/lib/a/p.jpg"}), {}},
      {"moved in", {2, IN_MOVED_TO, 42, "p.jpg"}, ev(Kind::create, {"/lib/a/p.jpg"}), {}},
      {"folder moved in",
       {1, IN_MOVED_TO | IN_ISDIR, 43, "trip"},
       ev(Kind::create, {"/lib/trip"}),
       {"/lib/trip"}},
      {"watched root deleted", {1, IN_DELETE_SELF, 0, ""}, ev(Kind::remove, {"/lib"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    auto buf = records({c.rec});
    tr.feed(buf, t0, r);
    EXPECT_THAT(r.events, ::testing::ElementsAre(c.want));
    EXPECT_EQ(r.walks, c.walks);
    EXPECT_TRUE(r.errors.empty());
  }
}

// The kernel's overflow record has watch -1 and no name, so the event cannot say where changes
// were lost: its paths stay empty and the rescan flag carries the message.
TEST_F(TranslatorTest, OverflowAsksForARescanAndAFreshWalk) {
  feed({{-1, IN_Q_OVERFLOW}}, t0);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].kind, Kind::other);
  EXPECT_TRUE(out.events[0].needs_rescan);
  EXPECT_TRUE(out.events[0].paths.empty());
  EXPECT_EQ(out.resyncs, 1);
}

// The wait is 100 ms from the first half. At 60 ms nothing is due, and at 70 ms cookie 7 comes
// again and completes the pair. The expire at 5 s proves that no removal was left behind for the
// old name.
TEST_F(TranslatorTest, RenameSplitAcrossTwoReadsIsOneRename) {
  feed({{2, IN_MODIFY, 0, "q.jpg"}, {2, IN_MOVED_FROM, 7, "p.jpg"}}, t0);
  tr.expire(t0.saturating_add(milliseconds(60)), out);
  ASSERT_EQ(out.events.size(), 1u);  // only the modify: the first half waits
  EXPECT_EQ(tr.next_deadline(), t0.saturating_add(milliseconds(100)));

  feed({{3, IN_MOVED_TO, 7, "p2.jpg"}}, t0.saturating_add(milliseconds(70)));
  tr.expire(t0.saturating_add(std::chrono::seconds(5)), out);
  EXPECT_THAT(out.events,
              ::testing::ElementsAre(
                  ev(Kind::modify, {"/lib/a/q.jpg"}),
                  ev(Kind::modify, {"/lib/a/p.jpg", "/lib/a/x/p2.jpg"}, Detail::rename)));
  EXPECT_EQ(tr.waiting(), 0u);
  EXPECT_EQ(tr.next_deadline(), std::nullopt);
}

// The limit itself counts as over: at 99 ms the half still waits, at 100 ms it is a removal.
TEST_F(TranslatorTest, LoneFirstHalfBecomesARemovalWhenItsWaitIsOver) {
  feed({{2, IN_MOVED_FROM, 9, "p.jpg"}}, t0);
  tr.expire(t0.saturating_add(milliseconds(99)), out);
  EXPECT_TRUE(out.events.empty());
  tr.expire(t0.saturating_add(milliseconds(100)), out);
  EXPECT_THAT(out.events, ::testing::ElementsAre(ev(Kind::remove, {"/lib/a/p.jpg"})));
  // A second half arriving late is a move in.
  feed({{2, IN_MOVED_TO, 9, "p.jpg"}}, t0.saturating_add(milliseconds(200)));
  EXPECT_EQ(out.events.back(), ev(Kind::create, {"/lib/a/p.jpg"}));
}

// For a move within the watched folders the kernel queues both halves before the moved folder's
// own IN_MOVE_SELF. Meeting that record while the first half still waits therefore means no second
// half will come, and the removal goes out without any expire().
TEST_F(TranslatorTest, FolderMovedOutIsSettledByItsOwnMoveRecordAndDropsItsWatches) {
  // A watch below the moved folder, to show that the whole subtree is dropped and not just watch
  // 3.
  table.put(5, "/lib/a/x/deep", true);
  feed({{2, IN_MOVED_FROM | IN_ISDIR, 11, "x"}, {3, IN_MOVE_SELF | IN_ISDIR, 0, ""}}, t0);
  EXPECT_THAT(out.events, ::testing::ElementsAre(ev(Kind::remove, {"/lib/a/x"})));
  EXPECT_THAT(out.unwatched, ::testing::UnorderedElementsAre(3, 5));
  EXPECT_EQ(table.find(3), nullptr);
  EXPECT_EQ(tr.waiting(), 0u);
  // Records still queued for its watches name a place it has left.
  feed({{3, IN_CREATE, 0, "late.jpg"}, {5, IN_MODIFY, 0, "f"}, {3, IN_IGNORED}}, t0);
  EXPECT_EQ(out.events.size(), 1u);
}

// IN_IGNORED ends watch 3, so the record behind it has no folder to be named after, just like the
// one for 99, which was never in the table.
TEST_F(TranslatorTest, RecordForAWatchRemovedMeanwhileIsDropped) {
  feed({{3, IN_IGNORED}, {3, IN_CREATE, 0, "p.jpg"}, {99, IN_CREATE, 0, "q.jpg"}}, t0);
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(table.find(3), nullptr);
  EXPECT_TRUE(table.find(2) != nullptr);
}

// A kernel watch stays with its folder through a rename, so the table has to give new paths to the
// folder and all below it. Watch 3 goes from /lib/a/x to /lib/b/x to "/lib/c d/x" without being
// set anew.
TEST_F(TranslatorTest, FilesBelowAFolderRenamedTwiceGetItsLatestPath) {
  feed({{1, IN_MOVED_FROM | IN_ISDIR, 20, "a"},
        {1, IN_MOVED_TO | IN_ISDIR, 20, "b"},
        {2, IN_MOVE_SELF, 0, ""}},
       t0);
  // The second rename is split across two reads.
  feed({{1, IN_MOVED_FROM | IN_ISDIR, 21, "b"}}, t0);
  feed({{1, IN_MOVED_TO | IN_ISDIR, 21, "c d"},
        {2, IN_MOVE_SELF, 0, ""},
        {3, IN_CREATE, 0, "f.jpg"}},
       t0);
  EXPECT_THAT(out.events,
              ::testing::ElementsAre(ev(Kind::modify, {"/lib/a", "/lib/b"}, Detail::rename),
                                     ev(Kind::modify, {"/lib/b", "/lib/c d"}, Detail::rename),
                                     ev(Kind::create, {"/lib/c d/x/f.jpg"})));
  EXPECT_TRUE(out.walks.empty());
  // A renamed folder that already has its watches is asked for as a rewalk, once per rename, and
  // not as a new folder.
  EXPECT_THAT(out.rewalks, ::testing::ElementsAre("/lib/b", "/lib/c d"));
  EXPECT_TRUE(out.unwatched.empty());
  EXPECT_EQ(table.wd_of("/lib/c d/x"), 3);
  EXPECT_FALSE(table.watches("/lib/a/x"));
}

// A folder inside a flat watch has no watch of its own, so moving it into a tree has to start a
// walk although both halves of the rename are known.
TEST_F(TranslatorTest, FolderRenamedFromAFlatWatchIntoATreeIsWalked) {
  feed({{4, IN_MOVED_FROM | IN_ISDIR, 30, "trip"}, {2, IN_MOVED_TO | IN_ISDIR, 30, "trip"}}, t0);
  EXPECT_THAT(out.events, ::testing::ElementsAre(
                              ev(Kind::modify, {"/flat/trip", "/lib/a/trip"}, Detail::rename)));
  EXPECT_THAT(out.walks, ::testing::ElementsAre("/lib/a/trip"));
}

TEST_F(TranslatorTest, SelfRecordsOfAFolderWithAWatchedParentAreNotRepeated) {
  // The parent's own record already told of these.
  feed({{3, IN_DELETE_SELF, 0, ""}, {3, IN_MOVE_SELF, 0, ""}}, t0);
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.unwatched.empty());
}

// The watch on /lib reports that it moved but not where to. Its paths can no longer be trusted, so
// watches 1, 2 and 3 go, while the other root stays.
TEST_F(TranslatorTest, RootMovedToAnUnknownPlaceIsRemovedWithItsWatches) {
  feed({{1, IN_MOVE_SELF, 0, ""}}, t0);
  EXPECT_THAT(out.events, ::testing::ElementsAre(ev(Kind::remove, {"/lib"})));
  EXPECT_THAT(out.unwatched, ::testing::UnorderedElementsAre(1, 2, 3));
  ASSERT_EQ(table.roots().size(), 1u);
  EXPECT_EQ(table.roots()[0].path, "/flat");
}

// The path in the error has to be looked up while the entry still exists, as it is gone once both
// records are handled.
TEST_F(TranslatorTest, UnmountIsAnErrorNamingTheFolder) {
  feed({{3, IN_UNMOUNT, 0, ""}, {3, IN_IGNORED}}, t0);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].code(), "unmounted");
  EXPECT_EQ(out.errors[0].path(), "/lib/a/x");
  EXPECT_EQ(table.find(3), nullptr);
}

// Linux file names are plain bytes, so e9, ff and fe have to come out as they went in.
TEST_F(TranslatorTest, NamesThatAreNotUtf8AreKeptAsBytes) {
  std::string name = "caf\xe9 \xff\xfe.jpg";
  feed({{2, IN_CREATE, 0, name}}, t0);
  EXPECT_THAT(out.events, ::testing::ElementsAre(ev(Kind::create, {"/lib/a/" + name})));
}

// Each record takes 32 bytes, a 16-byte header and a 16-byte name field. Cutting 5 off the 64
// leaves the second with 11 name bytes where its header announces 16. What it said is lost, so a
// rescan and a resync follow as after an overflow.
TEST_F(TranslatorTest, RecordCutShortIsReportedAfterTheWholeOnes) {
  auto buf = records({{2, IN_CREATE, 0, "p.jpg"}, {2, IN_CREATE, 0, "q.jpg"}});
  buf.resize(buf.size() - 5);
  tr.feed(buf, t0, out);
  EXPECT_THAT(out.events, ::testing::ElementsAre(ev(Kind::create, {"/lib/a/p.jpg"}),
                                                 ::testing::Field(&Event::needs_rescan, true)));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].kind(), ErrorKind::read_failed);
  EXPECT_EQ(out.resyncs, 1);
}

// Feeds 9999 records in one go: f0 out, f1 out, g0 in, f2 out, g1 in and so on, so at most two
// halves wait at once.
TEST_F(TranslatorTest, BurstOfThousandsOfRecordsLosesNone) {
  std::vector<std::byte> buf;
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    // Each file is moved out and back in under a new name: pairs interleave.
    append(buf, {2, IN_MOVED_FROM, static_cast<std::uint32_t>(i + 1), "f" + std::to_string(i)});
    // Cookie i belongs to file i - 1, whose first half was sent with (i - 1) + 1.
    if (i > 0)
      append(buf, {3, IN_MOVED_TO, static_cast<std::uint32_t>(i), "g" + std::to_string(i - 1)});
  }
  tr.feed(buf, t0, out);
  tr.expire(t0.saturating_add(std::chrono::seconds(1)), out);
  // 4999 renames and one removal: the last file, f4999, never gets a second half and is settled by
  // the expire().
  ASSERT_EQ(out.events.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i + 1 < kFiles; ++i) {
    ASSERT_EQ(out.events[i],
              ev(Kind::modify, {"/lib/a/f" + std::to_string(i), "/lib/a/x/g" + std::to_string(i)},
                 Detail::rename));
  }
  EXPECT_EQ(out.events.back(), ev(Kind::remove, {"/lib/a/f" + std::to_string(kFiles - 1)}));
  EXPECT_EQ(tr.waiting(), 0u);
}

}  // namespace
