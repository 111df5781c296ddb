// The album folder worker over a real library on a file system with hard
// links: requests folded, a library change in the middle of a pass, equal
// failures not announced, the folder order deciding who keeps a name, and
// a pass started again once files arrive for photos that waited.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "folders_fixture.hpp"
#include "list_fixture.hpp"
#include "qor/state/albums/folder_job.hpp"

namespace qor_state::testing {
namespace {

SharedSet set_of(std::vector<AlbumRow> rows) {
  auto set = std::make_shared<AlbumSet>();
  set->rows = std::move(rows);
  return set;
}

AlbumRow album(std::string id, std::string name, std::int64_t start,
               std::vector<qor_record::ids::Hash32> photos) {
  AlbumRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.start_ms = start;
  r.kind = "hand";
  for (const auto& h : photos) r.photos.emplace_back(h, false);
  return r;
}

class FolderJob : public albumdirs_test::AlbumDirsTest {
 protected:
  void wait_passes(const AlbumFolderJob& job, std::uint64_t n) {
    for (int i = 0; i < 4000 && job.passes() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(job.passes(), n);
  }
  std::atomic<int> done_calls{0};
  std::atomic<std::uint64_t> done_count{0};
  AlbumFolderJob::Done done() {
    return [this](std::uint64_t n) {
      done_count = n;
      ++done_calls;
    };
  }
};

TEST_F(FolderJob, TwoRequestsBeforeTheWorkerTakesOneOnePassOverTheSecond) {
  const auto a = photo("Alice/a.jpg", "aaa"), b = photo("Alice/b.jpg", "bbb");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  AlbumFolderJob::Seams seams;
  seams.taking = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  auto job = AlbumFolderJob::make(seams);
  job->start(*lib, set_of({album("alb:hand:1", "First", 1, {a})}), 0, done());
  job->start(*lib, set_of({album("alb:hand:2", "Second", 1, {b})}), 0, done());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  wait_passes(*job, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job->passes(), 1u);
  const auto files = album_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.begin()->starts_with("Albums/Second/")) << *files.begin();
  expect_consistent();
  EXPECT_EQ(done_calls, 0);  // no failures, as before: nothing to announce
  EXPECT_FALSE(job->waiting());
}

TEST_F(FolderJob, ALibraryChangeMidPassStopsItAndOldRequestsAreRefused) {
  const auto a = photo("Alice/a.jpg", "aaa"), b = photo("Alice/b.jpg", "bbb");
  std::shared_ptr<AlbumFolderJob> job;
  std::atomic<bool> change{true};
  AlbumFolderJob::Seams seams;
  seams.checking = [&] {
    if (change.exchange(false)) job->library_changes();
  };
  job = AlbumFolderJob::make(seams);
  // A photo without a file: the pass would fail nothing, but wait for it.
  qor_record::ids::Hash32 missing;
  missing.bytes.fill(0x77);
  job->start(*lib, set_of({album("alb:hand:1", "One", 1, {a, b, missing})}), 0, done());
  wait_passes(*job, 1);
  EXPECT_EQ(job->generation(), 1u);
  EXPECT_FALSE(job->waiting());
  EXPECT_TRUE(job->failed().empty());
  EXPECT_EQ(done_calls, 0);
  // The job's own line says the pass stopped.
  bool stopped_logged = false;
  for (const auto& e : logged("album folders"))
    if (e.target == "qor_api::state::albums") stopped_logged = e.fields.at("stopped") == "true";
  EXPECT_TRUE(stopped_logged);
  // Made before the change: refused.
  job->start(*lib, set_of({album("alb:hand:1", "One", 1, {a})}), 0, done());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job->passes(), 1u);
  // Under the new generation a pass runs through and waits for the file.
  job->start(*lib, set_of({album("alb:hand:1", "One", 1, {a, missing})}), 1, done());
  wait_passes(*job, 2);
  EXPECT_TRUE(job->waiting());
}

TEST_F(FolderJob, TwoAlbumsNamedAlikeTheEarlierKeepsThePlainName) {
  const auto a = photo("Alice/a.jpg", "aaa"), b = photo("Alice/b.jpg", "bbb");
  // The list's own order puts the newer first.
  const auto set =
      set_of({album("alb:hand:new", "Trip", 20, {b}), album("alb:hand:old", "Trip", 10, {a})});
  const auto paths = albums::album_folder_paths(*lib, set->rows);
  EXPECT_EQ(paths.at("alb:hand:old"), (library / "Albums" / "Trip").string());
  EXPECT_EQ(paths.at("alb:hand:new"), (library / "Albums" / "Trip (2)").string());
  auto job = AlbumFolderJob::make();
  job->start(*lib, set, 0, done());
  wait_passes(*job, 1);
  const auto rows = sqlite_rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [rel, hex] : rows) {
    const bool old_album = hex == a.text();
    EXPECT_TRUE(rel.starts_with(old_album ? "Albums/Trip/" : "Albums/Trip (2)/")) << rel;
  }
  // Every entry is its original's inode, as stat tells.
  expect_consistent();
}

TEST_F(FolderJob, AlbumFoldersOffNoPassNoPaths) {
  open_library({.album_folders = false});
  const auto a = photo("Alice/a.jpg", "aaa");
  const auto set = set_of({album("alb:hand:1", "One", 1, {a})});
  EXPECT_TRUE(albums::album_folder_paths(*lib, set->rows).empty());
  auto job = AlbumFolderJob::make();
  job->start(*lib, set, 0, done());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job->passes(), 0u);
  EXPECT_TRUE(album_files().empty());
}

// Photos whose files are not here yet: the list starts a pass again once
// a file lands in a person folder.
TEST_F(ListTest, AFileArrivingStartsAPassAtTheNextRead) {
  add(life(3, 4, 1));
  start();
  auto first = of();
  ASSERT_TRUE(first && !first->rows.empty());
  wait_passes(1);
  ASSERT_EQ(list->folder_job()->passes(), 1u);
  ASSERT_TRUE(list->folder_job()->waiting());
  EXPECT_FALSE(first->folders.empty());
  // Nothing arrived: no pass.
  EXPECT_EQ(of().get(), first.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(list->folder_job()->passes(), 1u);
  photo("Alice/new.jpg", "new bytes");
  EXPECT_EQ(of().get(), first.get());
  wait_passes(2);
  EXPECT_EQ(list->folder_job()->passes(), 2u);
  EXPECT_EQ(list->album_runs(), 1u);
}

}  // namespace
}  // namespace qor_state::testing
