// A real tree changed by the usual tools while it is watched.
#include <dirent.h>

#include "live.hpp"

namespace {

using namespace file_events_test;

// Changes a real folder with shell commands and file calls while a Watcher follows it, then checks
// what reached the Collector. Results arrive on the watcher's own thread, so a test makes a change
// and blocks in expect_event() until the matching event is in or the limit runs out. To show that
// something was not reported, a test first waits for a later marker file or stops the watcher,
// since there is no event to wait for. Most tests use start(), which watches `lib` as a tree with
// the fixture's manual clock; those that need another mode or no watch at all create their own
// Watcher.
TEST_F(LiveTree, ScriptedOperationsGiveTheirKindsAndPaths) {
  fs::create_directories(outside / "trip");
  for (int i = 0; i < 50; ++i) touch(outside / "trip" / fmt::format("img{:02}.jpg", i));
  touch(outside / "one.jpg");
  start();

  sh(fmt::format("mkdir {}/d", lib.string()));
  expect_event(Kind::create, lib / "d");

  sh(fmt::format("cp {}/one.jpg {}/d/a.jpg", outside.string(), lib.string()));
  expect_event(Kind::create, lib / "d/a.jpg");
  expect_event(Kind::access, lib / "d/a.jpg", Detail::closed_after_writing);

  // The copy fills each folder before its watch exists.
  sh(fmt::format("cp -r {}/trip {}/d/trip", outside.string(), lib.string()));
  // A file may be found by the walk of the new folder or by its fresh watch. Both give a create,
  // so the check holds whichever comes first.
  for (int i = 0; i < 50; ++i)
    expect_event(Kind::create, lib / "d/trip" / fmt::format("img{:02}.jpg", i));

  sh(fmt::format("mv {0}/d/a.jpg {0}/d/trip/a.jpg", lib.string()));
  // The predicate runs while the collector holds its lock, so it must use `rs` and not call `got`,
  // which would lock the same mutex again. The order of the paths matters: old place first, then
  // new.
  EXPECT_TRUE(got.wait_for([&](const std::vector<Result>& rs) {
    for (const auto& r : rs) {
      if (r && r->detail == Detail::rename &&
          r->paths ==
              std::vector<std::string>{(lib / "d/a.jpg").string(), (lib / "d/trip/a.jpg").string()})
        return true;
    }
    return false;
  })) << got.dump();

  // Renamed twice, then changed inside.
  sh(fmt::format("mv {0}/d/trip {0}/d/trip2 && mv {0}/d/trip2 {0}/trip3", lib.string()));
  sh(fmt::format("echo more >> {}/trip3/img07.jpg && touch {}/trip3/new.jpg", lib.string(),
                 lib.string()));
  expect_event(Kind::modify, lib / "trip3/img07.jpg");
  expect_event(Kind::create, lib / "trip3/new.jpg");

  // Out, changed while away, and back in under another name.
  sh(fmt::format("mv {}/trip3 {}/away", lib.string(), outside.string()));
  // No clock advance is needed here, unlike for the file moved out below: a watched folder's own
  // move record settles the removal at once.
  expect_event(Kind::remove, lib / "trip3");
  sh(fmt::format("touch {0}/away/while-away.jpg && echo x >> {0}/away/img01.jpg",
                 outside.string()));
  sh(fmt::format("mv {}/away {}/back", outside.string(), lib.string()));
  // The kernel tells of the folder alone when it is moved in. The files inside, among them one
  // made while nothing watched, can only come from a walk.
  expect_event(Kind::create, lib / "back");
  expect_event(Kind::create, lib / "back/while-away.jpg");
  expect_event(Kind::create, lib / "back/img49.jpg");
  // The walk must also have left a watch behind, or this later file would go unseen.
  sh(fmt::format("touch {}/back/after.jpg", lib.string()));
  expect_event(Kind::create, lib / "back/after.jpg");

  // A file moved out counts once its rename wait is over on the clock.
  sh(fmt::format("mv {}/back/img00.jpg {}/", lib.string(), outside.string()));
  expect_moved_out(lib / "back/img00.jpg");

  sh(fmt::format("rm -r {}/back", lib.string()));
  expect_event(Kind::remove, lib / "back/img49.jpg");
  expect_event(Kind::remove, lib / "back");

  // While away, the folder's watches were gone: nothing names it at its old place but
  // the changes made before it left.
  const std::string old_place = (lib / "trip3").string() + "/";
  for (const Event& e : got.events()) {
    for (const auto& p : e.paths) {
      EXPECT_FALSE(p.starts_with(outside.string())) << describe(e);
      if (p.starts_with(old_place)) {
        EXPECT_TRUE(p == old_place + "img07.jpg" || p == old_place + "new.jpg")
            << "stale path: " << describe(e);
      }
    }
  }
  EXPECT_TRUE(got.errors().empty()) << got.dump();
}

// Watches follow a folder to its new place, so unless those on `gone` and `gone/sub` are removed,
// the touches outside would still be reported under old paths.
TEST_F(LiveTree, FolderMovedOutGivesNoMoreEvents) {
  fs::create_directories(lib / "gone/sub");
  start();
  sh(fmt::format("mv {}/gone {}/gone", lib.string(), outside.string()));
  expect_event(Kind::remove, lib / "gone");
  sh(fmt::format("touch {0}/gone/a.jpg {0}/gone/sub/b.jpg && rm -r {0}/gone", outside.string()));
  // Records are read in order: once this one is in, any of the above would be too.
  touch(lib / "marker");
  expect_event(Kind::create, lib / "marker");
  for (const Event& e : got.events()) {
    for (const auto& p : e.paths) {
      EXPECT_TRUE(p == (lib / "gone").string() || p == (lib / "marker").string()) << describe(e);
    }
  }
}

TEST_F(LiveTree, FolderMadeAndFilledAtOnceReportsEveryFile) {
  start();
  // The doubled braces are for fmt, which turns {{1..200}} into {1..200}, and bash then expands
  // that to 200 names. All of it may be done before the first new folder has a watch.
  sh(
      fmt::format("mkdir -p {0}/burst/a/b/c && touch {0}/burst/a/b/c/f{{1..200}}.jpg "
                  "{0}/burst/top{{1..50}}.jpg",
                  lib.string()));
  for (int i = 1; i <= 200; ++i)
    expect_event(Kind::create, lib / fmt::format("burst/a/b/c/f{}.jpg", i));
  for (int i = 1; i <= 50; ++i) expect_event(Kind::create, lib / fmt::format("burst/top{}.jpg", i));
}

TEST_F(LiveTree, DeepTreesAreWalkedWithoutRecursion) {
  // Made before the watch and while it runs: both walks must reach the bottom.
  std::string deep = lib.string();
  for (int i = 0; i < 300; ++i) deep += "/d";
  fs::create_directories(deep);
  start();
  // Nothing is waited for between start() and this touch, so the watch 300 levels down has to be
  // in place when watch() returns.
  touch(deep + "/bottom.jpg");
  expect_event(Kind::create, deep + "/bottom.jpg");

  std::string deeper = lib.string() + "/e";
  for (int i = 0; i < 300; ++i) deeper += "/e";
  fs::create_directories(deeper);
  // Waiting for the deepest folder first makes sure the walk has come all the way down before a
  // file is put there.
  expect_event(Kind::create, deeper);
  touch(deeper + "/bottom.jpg");
  expect_event(Kind::create, deeper + "/bottom.jpg");
}

TEST_F(LiveTree, NamesThatAreNotUtf8AndLinksAreHandled) {
  fs::create_directories(outside / "target");
  start();
  // Neither byte is valid UTF-8 here, and the name must work both in the event and as the path of
  // the watch set on the new folder.
  std::string odd = lib.string() + "/caf\xe9-\xff";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  expect_event(Kind::create, odd);
  touch(odd + "/p.jpg");
  expect_event(Kind::create, odd + "/p.jpg");

  // A link to a folder is reported, never followed.
  fs::create_directory_symlink(outside / "target", lib / "link");
  expect_event(Kind::create, lib / "link");
  touch(outside / "target/inside.jpg");
  // Were the link followed, the record for inside.jpg would be queued ahead of this one, so once
  // the marker is in, its absence is certain.
  touch(lib / "marker");
  expect_event(Kind::create, lib / "marker");
  for (const Event& e : got.events()) {
    for (const auto& p : e.paths) EXPECT_EQ(p.find("inside.jpg"), std::string::npos) << describe(e);
  }
  EXPECT_TRUE(got.errors().empty()) << got.dump();
}

// Does without start(), which would watch the whole tree. `w` is local and so goes before `got`,
// which its handler writes to.
TEST_F(LiveTree, FlatWatchSeesItsEntriesOnly) {
  fs::create_directories(lib / "top");
  auto w = Watcher::create(got.handler(), Options{.clock = clock});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->watch(lib.string() + "/", Mode::non_recursive));
  touch(lib / "top/below.jpg");
  fs::create_directories(lib / "new/inner");
  touch(lib / "new/inner/x.jpg");
  touch(lib / "marker");
  // The order of these two waits does not matter, as each searches everything received so far.
  expect_event(Kind::create, lib / "marker");
  expect_event(Kind::create, lib / "new");
  for (const Event& e : got.events()) {
    for (const auto& p : e.paths) EXPECT_EQ(p.find("below.jpg"), std::string::npos) << describe(e);
    for (const auto& p : e.paths) EXPECT_EQ(p.find("x.jpg"), std::string::npos) << describe(e);
  }
  // Widening it to the whole tree takes in what is below.
  ASSERT_TRUE(w->watch(lib.string(), Mode::recursive));
  // Lies two levels below the root, in folders the flat watch never covered. It is seen only if
  // the second watch() call on the same path walks down and adds them.
  touch(lib / "new/inner/y.jpg");
  expect_event(Kind::create, lib / "new/inner/y.jpg");
}

// The iterator has /proc/self/fd open itself and is counted too. That adds the same one to each
// count, so only differences between counts mean anything.
int count_fds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The kernel ends the thread name in `comm` with a newline, hence the \n in the comparison.
int count_readers() {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    if (qor_testkit::read_file(t.path() / "comm") == "qor-inotify\n") ++n;
  }
  return n;
}

// The counts are taken before start() and compared as differences, so descriptors and threads of
// the test program itself do not disturb them.
TEST_F(LiveTree, StopEndsTheReaderAndClosesItsDescriptors) {
  int before = count_fds();
  int readers = count_readers();
  start();
  EXPECT_EQ(count_fds(), before + 2);
  EXPECT_EQ(count_readers(), readers + 1);
  touch(lib / "a.jpg");
  expect_event(Kind::create, lib / "a.jpg");
  watcher->stop();
  // Read straight after stop() with no waiting, so stop() may return only when the thread has
  // ended and both descriptors are closed.
  EXPECT_EQ(count_fds(), before);
  EXPECT_EQ(count_readers(), readers);
  std::size_t seen = got.snapshot().size();
  touch(lib / "b.jpg");
  // Needs no wait either: with the reader gone, nobody is left to deliver b.jpg later.
  EXPECT_EQ(got.snapshot().size(), seen);
  auto again = watcher->watch(lib.string(), Mode::recursive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::system);
  watcher->stop();  // twice is harmless
  // Destroying a watcher that was already stopped must leave the descriptor count as it is.
  watcher.reset();
  EXPECT_EQ(count_fds(), before);
}

// Each refusal has to come back as an error value of the right kind with a message. The link
// points to a real folder and is still not_a_folder, in line with links not being followed inside
// a tree.
TEST_F(LiveTree, WatchRefusesWhatItCannotWatch) {
  touch(lib / "file.jpg");
  fs::create_directory_symlink(outside, lib / "link");
  auto w = Watcher::create(got.handler());
  ASSERT_TRUE(w);
  struct {
    std::string path;
    ErrorKind kind;
  } cases[] = {
      {"relative/path", ErrorKind::invalid_path},
      {"", ErrorKind::invalid_path},
      {(lib / "missing").string(), ErrorKind::not_found},
      {(lib / "file.jpg").string(), ErrorKind::not_a_folder},
      {(lib / "link").string(), ErrorKind::not_a_folder},
  };
  for (const auto& c : cases) {
    auto r = w->watch(c.path, Mode::recursive);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path << ": " << r.error().message();
    EXPECT_FALSE(r.error().message().empty());
  }
}

}  // namespace
